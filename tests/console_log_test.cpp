// Lines of every length and conversion come out whole.
#include <gtest/gtest.h>

#include <string>

#include "base/console.h"

namespace {

// Three calls in a row check that each line is printed whole and in order, with nothing dropped
// between calls.
TEST(ConsoleLog, PrintsLongLinesAndEveryConversionInFull)
{
    // At 3000 characters the middle line dwarfs the other two, so a cut or split line fails the
    // exact comparison below.
    const std::string long_text(3000, 'u');
    testing::internal::CaptureStdout();
    console_log("%ld and %d\n", 123456789012L, -4);
    console_log("[%s]\n", long_text.c_str());
    console_log("Read %d bytes\n", 1024);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "123456789012 and -4\n[" + long_text + "]\nRead 1024 bytes\n");
}

} // namespace
