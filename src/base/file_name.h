#pragma once

#include <string_view>

// Whether `path` ends in `ending` (lower case, with its dot), in any case.
inline bool has_extension(std::string_view path, std::string_view ending)
{
    if (path.size() < ending.size())
        return false;
    const std::string_view tail = path.substr(path.size() - ending.size());
    for (size_t i = 0; i < tail.size(); ++i) {
        const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? char(tail[i] - 'A' + 'a') : tail[i];
        if (c != ending[i])
            return false;
    }
    return true;
}
