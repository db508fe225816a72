#include "hints.h"

#include <utility>

namespace testing_support {

const std::string kWaitsInBootloader =
    "Hint: the controller waits in its bootloader: run the command again, or 'zevirez reboot "
    "{target}' to restart its firmware.\n";

std::string opening_refused(const std::string& reason)
{
    return "Error opening file!: " + reason + "\nCannot open '{file}': " + reason + "\n";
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
