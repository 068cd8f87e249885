/*
 * Keeps one application-wide translator and loads into it the compiled translation that the
 * language setting names. ui_translator() creates it on first use as a child of the application
 * object. ui_translator_switch() records the language and skips the reload when the same file is
 * already loaded; otherwise it removes the translator, loads the new file and installs it again.
 * ui_language_cycle() writes the next language to the settings and then follows them, so the
 * translator always reads the language from the settings.
 */
#include "ui/uitranslate.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QTranslator>

#include "app/settingkeys.h"
#include "app/settingmanage.h"
#include "cardflow/cardflow.h"

namespace {
const char kChineseFile[] = ":/tr/qnote_zh_CN_CV.qm";
const char kEnglishFile[] = ":/tr/qnote_EN_CV.qm";
const char kRussianFile[] = ":/tr/qnote_RUS_CV.qm";

// Owned by the application object: it goes with it.
QPointer<QTranslator> g_translator;
QString g_loaded_file; // empty until the first switch
int g_language = 0;

int settings_language()
{
    return SettingManage::get_instance()->settings_get(QLatin1String(kKeyLanguage)).toInt();
}
} // namespace

QString ui_translation_file(int language)
{
    switch (language) {
    case 0: return QLatin1String(kChineseFile);
    case 1: return QLatin1String(kEnglishFile);
    default: return QLatin1String(kRussianFile);
    }
}

QTranslator *ui_translator()
{
    // A null pointer means the translator was never made or was deleted with the application
    // object; the loaded-file record is cleared so the next switch loads into the new translator.
    if (!g_translator) {
        g_translator = new QTranslator(QCoreApplication::instance());
        g_loaded_file.clear();
    }
    return g_translator;
}

bool ui_translator_switch(int language)
{
    // Stored even when the file does not change: 2 and 7 both map to the Russian file, so a switch
    // from 2 to 7 returns false, yet ui_language() then reports 7.
    g_language = language;
    QTranslator *translator = ui_translator();
    const QString file = ui_translation_file(language);
    if (file == g_loaded_file)
        return false;
    // Removed before it is loaded: a lookup never sees it half loaded, and
    // installing it again tells every window.
    QCoreApplication::removeTranslator(translator);
    // A failed load is only logged. The translator is still installed and the file recorded, so
    // the same language is not tried again.
    if (!translator->load(file))
        qWarning() << "cannot load translation" << file;
    QCoreApplication::installTranslator(translator);
    g_loaded_file = file;
    return true;
}

bool ui_translator_follow_settings()
{
    return ui_translator_switch(settings_language());
}

int ui_language()
{
    return g_language;
}

void ui_language_cycle()
{
    const int current = settings_language();
    const int next = cardflow::next_language(current);
    // The setting is written only when next_language gives a different value.
    if (next != current)
        SettingManage::get_instance()->settings_set(QLatin1String(kKeyLanguage), next);
    ui_translator_follow_settings();
}
