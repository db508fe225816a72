/*
 * Asks through isatty and the TIOCGWINSZ ioctl; a failed query gives 0 columns.
 */
#include "base/terminal_width.h"

#include <sys/ioctl.h>
#include <unistd.h>

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

int terminal_columns()
{
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}
