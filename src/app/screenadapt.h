#pragma once

// High-DPI scaling for the windows; must run before the application object
// is created.
void set_screen_auto_adapt();
