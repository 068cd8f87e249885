#pragma once
#include <mutex>
#include <QFont>
#include <QVector>

enum EM_MYFONT_TYPE_t {
    FONT_PINGFANGMEDIUM_TYPE = 0,
    FONT_PINGFANGBOLD_TYPE = 1,
    FONT_PINGFANGREGULAR_TYPE = 2,
    FONT_ALIBABA_PUHUITI_REGULAR_TYPE = 3,
};

// Registers the font files shipped in <appdir>/Font with the application
// font database on first use and hands out one shared QFont per kind.
// Use from the GUI thread (the font database needs the GUI application).
class MyFontLoader
{
public:
    static MyFontLoader *get_instance();
    static void destroy_instance();

    // The loader's QFont for the kind, or nullptr when the file could not be
    // registered (a later call tries again).
    QFont *load_font(EM_MYFONT_TYPE_t type);
    void remove_font(EM_MYFONT_TYPE_t type);

    static QString font_file_path(EM_MYFONT_TYPE_t type);

private:
    MyFontLoader();
    ~MyFontLoader();
    void _remove_font(int kind);

    QVector<int> _fontIds;
    QVector<QFont *> _fonts;
    // std::mutex, not QMutex: ThreadSanitizer cannot see the futex-based QMutex.
    std::mutex _lock;

    static MyFontLoader *_instance;
    static std::mutex _instanceMutex;
};
