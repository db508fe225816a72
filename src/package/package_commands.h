#pragma once

#include "base/command_result.h"

// Applies the package file at `path`.
CommandResult upgrade(const char* path);
// Downloads the package at the recovery address + "recover" + `suffix` and applies it.
CommandResult recover(const char* suffix);
