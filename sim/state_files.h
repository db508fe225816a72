#pragma once

// The controller's three flash memories kept as files in a directory, so that
// a run can be inspected afterwards and the next run starts where it ended:
//
//   main-flash.bin   the main processor's flash, offset = flash address
//   slave-flash.bin  the slave processor's flash, same layout
//   epcs-flash.bin   the FPGA configuration flash, bytes as the device holds
//                    them (each one bit-reversed against the .rpd image)
//
// Every flash change reaches its file before the request's reply leaves, as
// a write of just the changed range: a simulator killed at any moment has
// kept everything it acknowledged.

#include <functional>
#include <string>

#include "controller.h"

namespace sim {

class StateFiles {
public:
    StateFiles() = default;
    ~StateFiles();
    StateFiles(const StateFiles&) = delete;
    StateFiles& operator=(const StateFiles&) = delete;

    // Creates `directory` and any missing file (erased: all 0xFF), loads the
    // files into `controller` and keeps them current from then on. False with
    // a one-line reason in `error` when the directory cannot serve: a file of
    // the wrong size, no access, or another simulator using it.
    bool open(const std::string& directory, Controller& controller, std::string& error);

    // Told once per file when a write to it fails; the run goes on without it.
    std::function<void(const std::string&)> on_write_error;

private:
    void write(Controller::Flash which, size_t offset, size_t length);

    Controller* controller_ = nullptr;
    int fds_[3] = {-1, -1, -1};
    std::string paths_[3];
    bool failed_[3] = {false, false, false};
};

} // namespace sim
