/*
 * Builds the tool's expected standard-error texts as templates with {file}, {target} and {time}
 * placeholders. It also brings real output into the same form: timeless() replaces measured times
 * in closing lines with {time}, and filled_in() substitutes the file and target into a template.
 */
#include "hints.h"

#include <regex>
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
    // Only a nonzero count adds a clause: resent 1 gives ", 1 request sent again", and resent 3
    // gives ", 3 requests sent again".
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

std::string timeless(const std::string& err)
{
    // In multiline mode the match starts only at a line start, and the lazy group stops at the
    // first " in <number> s" that is followed by a period or comma. That punctuation is kept in
    // $3, so "Done: wrote in 1.25 s." becomes "Done: wrote in {time}.".
    static const std::regex time(R"(^(Done: .*?) in [0-9]+(\.[0-9]+)? s([.,]))",
                                 std::regex::multiline);
    return std::regex_replace(err, time, "$1 in {time}$3");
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
