// Stands in for 7z.exe in the Windows tests: says it started (the file named
// by BREVANT_STALL_MARK), then never finishes on its own within any unpack's
// patience. Bounded all the same, so a test that forgets it cannot leave it
// behind for long.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main()
{
    constexpr std::chrono::minutes kLifetime(10);
    if (const char *mark = std::getenv("BREVANT_STALL_MARK")) {
        if (FILE *f = std::fopen(mark, "w"))
            std::fclose(f);
    }
    std::this_thread::sleep_for(kLifetime);
    return 0;
}
