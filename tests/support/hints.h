#pragma once

#include <string>

// The tool's hints on standard error, as templates: {file} stands for the
// file argument and {target} for the target; filled_in() puts them in.
namespace testing_support {

// After a failure once the bootloader runs.
extern const std::string kWaitsInBootloader;

// The report and hint of a file, named on the command line, that cannot be
// opened before the controller is touched.
std::string opening_refused(const std::string& reason);

// The closing line of a command that went well: what it did, then the time
// as {time} (see timeless()), the requests sent again, and where the
// controller is left when it waits in its bootloader.
std::string closing_line(const std::string& what, bool waits = true, int resent = 0);
// Standard error with the times of closing lines as {time}.
std::string timeless(const std::string& err);

std::string filled_in(std::string text, const std::string& file, const std::string& target);

} // namespace testing_support
