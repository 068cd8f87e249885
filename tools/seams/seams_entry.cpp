// Linked as an object file into a test build's programs and tests: installs
// the seams before main() runs (see seams.h).
#include "seams.h"

namespace {
[[maybe_unused]] const bool g_installed = (seams_install(), true);
}
