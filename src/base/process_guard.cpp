/*
 * Holds the interruption's temporary file name in a fixed static buffer that a signal handler can
 * read, and takes each machine-wide lock at most once per key.
 */
#include "base/process_guard.h"

#include <csignal>
#include <cstring>
#include <set>

#include "base/process_guard_platform.h"

namespace {
char g_guard_temp_path[4096];
volatile std::sig_atomic_t g_guard_has_temp = 0;
} // namespace

void process_guard_temp_file(const char* path)
{
    // The flag is cleared before the copy, so a handler that runs mid-copy never sees a
    // half-written name. A name of 4096 bytes or more leaves none set.
    g_guard_has_temp = 0;
    if (path == nullptr || std::strlen(path) >= sizeof g_guard_temp_path)
        return;
    std::strcpy(g_guard_temp_path, path);
    g_guard_has_temp = 1;
}

const char* process_guard_temp_path() { return g_guard_has_temp ? g_guard_temp_path : nullptr; }

bool process_lock(const char* key)
{
    // Runs in one process (tests) take the same lock more than once.
    static std::set<std::string> held;
    // A key this process already holds succeeds again without a second system lock.
    if (held.count(key) != 0)
        return true;
    if (!process_lock_platform(std::string("zevirez-lock ") + key))
        return false;
    held.insert(key);
    return true;
}
