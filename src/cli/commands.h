/*
 * Declares command runners that return a CommandResult.
 */
#pragma once

#include "base/command_result.h"

// Command runners.
CommandResult reboot_command();
CommandResult armupgrade(const char* path);
CommandResult spiupgrade(const char* path);
