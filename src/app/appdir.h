#pragma once
#include <QString>

// The directory the program composes its file paths from (settings, fonts,
// packages, tools). Normally QDir(QCoreApplication::applicationDirPath())
// .absolutePath(); when the environment variable BREVANT_APP_DIR is set and
// not empty, that directory is used instead (tests and the demo use it to
// run the program against a tree of their own).
QString app_dir_path();
