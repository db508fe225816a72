#pragma once

// Lines of output as the tests expect them.

#include <initializer_list>
#include <string>
#include <vector>

namespace testing_support {

using Lines = std::vector<std::string>;

// The parts one after another.
inline Lines concat_lines(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace testing_support
