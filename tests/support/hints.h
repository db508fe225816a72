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

std::string filled_in(std::string text, const std::string& file, const std::string& target);

} // namespace testing_support
