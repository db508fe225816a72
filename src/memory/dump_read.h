#pragma once

#include <functional>

#include "base/command_result.h"
#include "base/dump_output.h"

// What every dump does before it has its bytes: the output is made first, so
// that one that cannot be made is found before the controller is touched;
// then the bootloader is started and `read` fetches the bytes. `ok` leaves
// the output ready for its commit; otherwise it has been abandoned, with
// `read_failed` printed when the read was what failed.
CommandResult dump_start_and_read(const char* path, DumpOutput& output,
                                  const std::function<bool()>& read, const char* read_failed);
