#pragma once

// Programming runs on the simulated USB bus: the fixture, the reports the
// tool sent, and scripts that change some of the model's answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "hexgen.h"
#include "lines.h"
#include "process.h"
#include "usb_fixture.h"

namespace testing_support {

// The lines of a bootloader start that followed the controller to its new
// device.
inline const Lines kStartedOnNewDevice = {"Found 1 devices", "Dev 0 name UlvarkBootLoader",
                                          "Connecting device 0", "Successfully opened device",
                                          "Successfully started loader"};

// Whether the report carries the command `letters` from byte 1 on.
bool is(const std::vector<uint8_t>& report, const char* letters);

// The output reports of the run with the command `letters`, in order.
std::vector<std::vector<uint8_t>> reports_of(const SimUsb& usb, const char* letters);

// A script that answers as the model does, except where `change` (given the
// report, the model's reply and how many reports with the same three letters
// came before) returns a different response.
using Change = std::function<std::optional<sim::ReportResponse>(
    const std::vector<uint8_t>& report, const std::vector<uint8_t>& reply, int same_kind_before)>;
sim::ReportScript answer_except(Change change);

// The model's reply with one byte changed.
sim::ReportResponse with_byte(std::vector<uint8_t> reply, size_t offset, uint8_t value);

// The tool run on a command with a HEX file of `blocks`.
struct UsbProgramming : testing::Test {
    SimUsb usb;
    TempDir files;

    RunResult run(const char* command, const std::vector<HexBlock>& blocks)
    {
        write_intel_hex(files.file("fw.hex"), blocks);
        return run_usb_tool(usb, {command, "usb", files.file("fw.hex")});
    }
};

} // namespace testing_support
