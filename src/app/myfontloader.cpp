/*
 * Keeps one lazily created loader that registers each of four font files with QFontDatabase at
 * most once and caches one QFont per kind. Both vectors are indexed by the enum value and guarded
 * by _lock, and a registration id of -1 marks a kind as not registered. Removing a kind
 * unregisters its file and deletes its QFont, so pointers returned earlier no longer point to a
 * live font.
 */
#include "app/myfontloader.h"

#include "app/appdir.h"

#include <QDebug>
#include <QFontDatabase>
#include <QStringList>

namespace {
constexpr int kFontKindCount = 4;
constexpr int kNotRegistered = -1;

struct FontKindInfo {
    const char *file;
    const char *logFormat;
};

// The order must match the enum values, because each entry's index is its kind.
const FontKindInfo kFontKinds[kFontKindCount] = {
    {"/Font/PingFang SC Medium.ttf", "FONT_PINGFANGMEDIUM_TYPE:%d"},
    {"/Font/PingFang SC Bold.otf", "FONT_PINGFANGBOLD_TYPE:%d"},
    {"/Font/PingFang SC Regular.ttf", "FONT_PINGFANGREGULAR_TYPE:%d"},
    {"/Font/Alibaba-PuHuiTi-Regular.ttf", "FONT_ALIBABA_PUHUITI_REGULAR_TYPE:%d"},
};

bool valid_kind(int kind)
{
    return kind >= 0 && kind < kFontKindCount;
}
} // namespace

MyFontLoader *MyFontLoader::_instance = nullptr;
std::mutex MyFontLoader::_instanceMutex;

MyFontLoader *MyFontLoader::get_instance()
{
    std::lock_guard<std::mutex> lock(_instanceMutex);
    if (!_instance)
        _instance = new MyFontLoader;
    return _instance;
}

void MyFontLoader::destroy_instance()
{
    std::lock_guard<std::mutex> lock(_instanceMutex);
    if (!_instance)
        return;
    qDebug() << "delete";
    delete _instance;
    _instance = nullptr;
}

// Every kind starts unregistered and without a QFont.
MyFontLoader::MyFontLoader()
    : _fontIds(kFontKindCount, kNotRegistered)
    , _fonts(kFontKindCount, nullptr)
{
}

MyFontLoader::~MyFontLoader()
{
    std::lock_guard<std::mutex> lock(_lock);
    for (int kind = 0; kind < kFontKindCount; ++kind)
        _remove_font(kind);
}

QString MyFontLoader::font_file_path(EM_MYFONT_TYPE_t type)
{
    // An out-of-range value yields an empty path rather than an out-of-bounds read.
    if (!valid_kind(type))
        return QString();
    return app_dir_path() + QString::fromUtf8(kFontKinds[type].file);
}

QFont *MyFontLoader::load_font(EM_MYFONT_TYPE_t type)
{
    const int kind = type;
    if (!valid_kind(kind)) {
        qWarning() << "load_font: unknown font type" << kind;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(_lock);
    if (_fonts[kind])
        return _fonts[kind];
    if (_fontIds[kind] == kNotRegistered) {
        // addApplicationFont returns -1 on failure, the same value as kNotRegistered. A failed
        // file therefore stays unregistered, and the next call tries again.
        _fontIds[kind] = QFontDatabase::addApplicationFont(font_file_path(type));
        qDebug(kFontKinds[kind].logFormat, _fontIds[kind]);
    }
    if (_fontIds[kind] == kNotRegistered)
        return nullptr;
    const QStringList families = QFontDatabase::applicationFontFamilies(_fontIds[kind]);
    if (families.isEmpty()) {
        qWarning() << "load_font: no family in" << font_file_path(type);
        return nullptr;
    }
    qDebug() << "msyh = " << families.first();
    // Only the first family is used when the file declares several.
    _fonts[kind] = new QFont(families.first());
    return _fonts[kind];
}

void MyFontLoader::remove_font(EM_MYFONT_TYPE_t type)
{
    if (!valid_kind(type))
        return;
    std::lock_guard<std::mutex> lock(_lock);
    _remove_font(type);
}

// The caller must hold _lock and pass a valid kind. Deleting a null QFont does nothing, so an
// unloaded kind is handled too.
void MyFontLoader::_remove_font(int kind)
{
    if (_fontIds[kind] != kNotRegistered) {
        qDebug("Remove FONT TYPE %d:%d", kind, _fontIds[kind]);
        QFontDatabase::removeApplicationFont(_fontIds[kind]);
        _fontIds[kind] = kNotRegistered;
    }
    delete _fonts[kind];
    _fonts[kind] = nullptr;
}
