#include "fpga/epcs.h"

#include "base/console.h"
#include "link/link_state.h"

bool epcs_link_fits()
{
    if (g_link.kind == LinkKind::network)
        return true;
    console_log("FPGA configuration flash needs a network target\n");
    return false;
}
