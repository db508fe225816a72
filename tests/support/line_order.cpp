/*
 * A gtest predicate that checks whether the expected lines occur, in order, among the given lines.
 */
#include "line_order.h"

namespace testing_support {

::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& expected, bool prefixes)
{
    // The scan is greedy: a line advances next only when it matches expected[next]. For example,
    // lines A, X, B checked against A, B reach next 2, which is a match.
    size_t next = 0;
    for (const std::string& line : lines)
        if (next < expected.size() &&
            (prefixes ? line.rfind(expected[next], 0) == 0 : line == expected[next]))
            ++next;
    // On failure, expected[next] is the first expected line that was not found.
    if (next == expected.size())
        return ::testing::AssertionSuccess();
    std::string all;
    for (const std::string& line : lines)
        all += "  " + line + "\n";
    return ::testing::AssertionFailure() << "missing \"" << expected[next] << "\" (or out of order) in\n" << all;
}

} // namespace testing_support
