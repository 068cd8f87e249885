#include "ui/uitranslate.h"

namespace {
const char kChineseFile[] = ":/tr/qnote_zh_CN_CV.qm";
const char kEnglishFile[] = ":/tr/qnote_EN_CV.qm";
const char kRussianFile[] = ":/tr/qnote_RUS_CV.qm";
} // namespace

QString ui_translation_file(int language)
{
    switch (language) {
    case 0: return QLatin1String(kChineseFile);
    case 1: return QLatin1String(kEnglishFile);
    default: return QLatin1String(kRussianFile);
    }
}
