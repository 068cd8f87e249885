#pragma once
#include <QString>

class QTranslator;

// The compiled translation of a Config/Language value: 0 (or a missing key)
// Chinese, 1 English, any other value Russian.
QString ui_translation_file(int language);

// The program's one translator. It is installed on the application by the
// first window and replaced in place when the language changes: removed,
// loaded with the new file, installed again. Qt then sends every window
// QEvent::LanguageChange, on which each sets its texts again; no window
// owns a translator of its own. GUI thread only.
QTranslator *ui_translator();

// Loads the translation of language into the translator unless it holds
// that file already; true when the translation changed.
bool ui_translator_switch(int language);
// ui_translator_switch() for the language the settings name now
// (Config/Language).
bool ui_translator_follow_settings();
// The language value the translator last followed (it decides the
// language-dependent layouts: 2 and 7 share the Russian texts, only 2
// places the widgets).
int ui_language();

// A language button: the next language of the cycle 0 -> 1 -> 2 -> 0 is
// written to the settings (any other value stays) and the translator
// follows it.
void ui_language_cycle();
