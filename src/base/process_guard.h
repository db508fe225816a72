#pragma once

// What the process keeps against its surroundings on behalf of the commands:
// the temporary file an interruption must remove, and the lock that keeps a
// second tool away from the same controller.

// The temporary file an interruption removes; null for none. The text is
// copied.
void process_guard_temp_file(const char* path);

// That file's name, or null; safe to call from a signal handler.
const char* process_guard_temp_path();

// Takes the machine-wide lock named `key` for the rest of the process; the
// system releases it however the process ends. False when another process
// holds it. A system without the means to lock is not held up.
bool process_lock(const char* key);
