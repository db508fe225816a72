/*
 * Waits for the given milliseconds with the Windows Sleep call.
 */
#include "base/sleep.h"

#include <windows.h>

void sleep_ms(int milliseconds) { Sleep(DWORD(milliseconds)); }
