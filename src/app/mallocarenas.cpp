#include "app/mallocarenas.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {
// Two rather than one: the window (or command) thread keeps an arena of its
// own beside the one the engine threads share.
constexpr int kMallocArenas = 2;
constexpr char kEnvArenaMax[] = "MALLOC_ARENA_MAX";
}  // namespace

void app_limit_malloc_arenas()
{
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    if (std::getenv(kEnvArenaMax) == nullptr)
        mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}
