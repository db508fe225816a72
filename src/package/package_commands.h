#pragma once

#include "base/command_result.h"

// Applies the package file at `path`.
CommandResult upgrade(const char* path);
// Downloads the package at the recovery address + "recover" + `suffix` and applies it.
CommandResult recover(const char* suffix);
// Whether programming the file (.hex, .rpd or .zrp, told by its name) would
// change the controller's flash: ok identical, failed differs, undecided
// could not tell.
CommandResult verify(const char* path);
