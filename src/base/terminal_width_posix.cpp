#include "base/terminal_width.h"

#include <sys/ioctl.h>
#include <unistd.h>

int terminal_columns()
{
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}
