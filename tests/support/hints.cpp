#include "hints.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace testing_support {

const std::string kWaitsInBootloader =
    "Hint: the controller waits in its bootloader: run the command again, or 'zevirez reboot "
    "{target}' to restart its firmware.\n";

std::string opening_refused(const std::string& reason)
{
    return "Error opening file!: " + reason + "\nCannot open '{file}': " + reason + "\n";
}

std::string closing_line(const std::string& what, bool waits, int resent)
{
    const std::string again =
        resent == 0 ? ""
                    : ", " + std::to_string(resent) + (resent == 1 ? " request" : " requests") +
                          " sent again";
    return "Done: " + what + " in {time}" + again + "." +
           (waits ? " The controller waits in its bootloader: 'zevirez reboot {target}' starts "
                    "its firmware."
                  : "") +
           "\n";
}

namespace {

// Past the digits from `at`: where they end, or `at` when there are none.
size_t after_digits(const std::string& text, size_t at)
{
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
        ++at;
    return at;
}

} // namespace

// Without std::regex, which GCC 12 warns about under the sanitizers.
std::string timeless(const std::string& err)
{
    std::string out;
    for (size_t from = 0; from < err.size();) {
        const size_t end = std::min(err.find('\n', from), err.size() - 1) + 1;
        std::string line = err.substr(from, end - from);
        from = end;
        if (line.rfind("Done: ", 0) != 0) {
            out += line;
            continue;
        }
        // The first " in <seconds> s" followed by "." or ",".
        for (size_t at = line.find(" in "); at != std::string::npos; at = line.find(" in ", at + 1)) {
            size_t k = after_digits(line, at + 4);
            if (k == at + 4)
                continue;
            if (line[k] == '.') {
                const size_t fraction = after_digits(line, k + 1);
                if (fraction == k + 1)
                    continue;
                k = fraction;
            }
            if (line.compare(k, 2, " s") != 0 || k + 2 >= line.size() ||
                (line[k + 2] != '.' && line[k + 2] != ','))
                continue;
            line.replace(at, k + 2 - at, " in {time}");
            break;
        }
        out += line;
    }
    return out;
}

std::string filled_in(std::string text, const std::string& file, const std::string& target)
{
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{file}", file}, {"{target}", target}})
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    return text;
}

} // namespace testing_support
