#pragma once

// Caps the heap arenas of the C library's allocator where it has them
// (glibc): every thread that allocates would otherwise get an arena of its
// own, up to eight per core, each keeping the memory its thread freed. An
// upgrade runs one engine thread per unit, and those threads allocate little
// and seldom at the same moment, so a few shared arenas cost no measurable
// time and keep each further unit's memory small. A MALLOC_ARENA_MAX set in
// the environment is left to rule. Call once, first thing in main().
void app_limit_malloc_arenas();
