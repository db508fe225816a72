#include "base/terminal_width.h"

#include <windows.h>

int terminal_columns()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return 0;
    // The window, not the buffer: the buffer is often far wider than what shows.
    return info.srWindow.Right - info.srWindow.Left + 1;
}
