#pragma once

#include <string>

namespace bench {

// The commands the end-to-end benchmark runs.
enum class Command { armupgrade, fpgaflash, epcsdump, armdump, verify };

const char* command_name(Command command);
bool parse_command(const std::string& name, Command& command);

// How many request-reply exchanges a successful run of `command` on the
// benchmark's inputs takes: the bootloader start and every request after it.
long command_exchanges(Command command);

// The floor: the requests of `command`, in the tool's order and with its
// sizes, to the controller at `target`, each sent once its predecessor is
// answered; nothing is printed, checked or kept. Returns the exit status.
int run_floor(Command command, const char* target);

} // namespace bench
