#include "base/terminal_width.h"

#include <io.h>
#include <windows.h>

bool is_terminal(std::FILE* stream)
{
    // A console: _isatty would also say yes for NUL.
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

int terminal_columns()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return 0;
    // The window, not the buffer: the buffer is often far wider than what shows.
    return info.srWindow.Right - info.srWindow.Left + 1;
}
