#pragma once

// The platform half of process_guard.h.

#include <string>

// Takes the machine-wide lock `name`: false when another process holds it.
bool process_lock_platform(const std::string& name);
