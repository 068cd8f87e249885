#pragma once
#include <QString>

// The compiled translation of a Config/Language value: 0 (or a missing key)
// Chinese, 1 English, any other value Russian.
QString ui_translation_file(int language);
