#pragma once

#include "base/command_result.h"

// The firmware command runners, main processor and slave.
CommandResult armupgrade(const char* path);
CommandResult spiupgrade(const char* path);
