#pragma once
#include <QString>

// The program's one style sheet, resources/style/brevant.qss (built in as
// ":/style/brevant.qss"): the forms' styles and those of the widgets built in
// code (background, dimming overlay, country-code label), each rule scoped
// by its window's class. Variants (orange or grey button, master or slave
// role) are dynamic properties of the widget, followed by a re-style.

// The sheet's text; empty (and a warning) if the resource is missing.
QString ui_style_sheet();

// Applies the sheet to the application unless it is applied already. Every
// window calls it before it builds itself, so the program, the tools and the
// tests show the same look. GUI thread only.
void ui_style_apply();
