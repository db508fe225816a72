#pragma once

// The platform halves of process_guard.h.

#include <csignal>
#include <string>

// The temporary file an interruption removes, as the handler reads it.
extern char g_guard_temp_path[4096];
extern volatile std::sig_atomic_t g_guard_has_temp;

// Takes the machine-wide lock `name`: false when another process holds it.
bool process_lock_platform(const std::string& name);
