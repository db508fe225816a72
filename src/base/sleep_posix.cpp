/*
 * Sleeps with nanosleep, which stores the time left in t, so a signal restarts only the remainder.
 */
#include "base/sleep.h"

#include <cerrno>
#include <time.h>

void sleep_ms(int milliseconds)
{
    timespec t{milliseconds / 1000, long(milliseconds % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}
