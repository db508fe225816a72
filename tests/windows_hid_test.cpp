// The Windows HID layer, run under wine: wine brings two HID devices of its
// own, a mouse and a keyboard on the generic desktop page (0x0001), and
// nothing a controller would use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lines.h"
#include "process.h"

using namespace testing_support;

namespace {


TEST(WindowsHid, FindsWinesDevicesAndTakesNone)
{
    const char* lister = std::getenv("ZEVIREZ_TEST_HID_LIST");
    if (!tool_is_windows() || lister == nullptr || *lister == '\0')
        GTEST_SKIP() << "needs the Windows build under wine (scripts/test-wine.sh)";

    // Path, capabilities and product string of each interface; opened, and
    // no report within the read limit.
    RunResult listed = run_tool_build(lister, {});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(split_lines(listed.out), (Lines{"0001 0002 2 0 0 none Wine HID mouse",
                                              "0001 0006 14 0 0 none Wine HID keyboard"}));

    // Neither is on the vendor page the tool looks for.
    RunResult r = run_tool({"reboot", "usb"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(split_lines(r.out), (Lines{"Initializing HID", "Connecting HID", "Found 0 devices"}));
}

} // namespace
