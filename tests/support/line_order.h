#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testing_support {

// `expected` occurs in `lines` in this order, other lines between allowed;
// with `prefixes`, an expected line need only begin a line.
::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& expected, bool prefixes = false);

} // namespace testing_support
