#pragma once

// What keeps a run whole against its surroundings: closed standard
// descriptors, readers that leave, file size limits, interruptions and a
// second tool aimed at the same controller.

// Called before anything else: standard descriptors 0-2 that are closed are
// opened on the null device, so that no socket or file takes their place;
// SIGPIPE and SIGXFSZ are ignored (the failing write reports instead);
// SIGINT and SIGTERM (Ctrl-C and Ctrl-Break on Windows) end the run at once
// with kInterruptHint on standard error, removing the file named by
// process_guard_temp_file, with status 128 + signal (1 on Windows).
void process_guard_start();

// The temporary file an interruption removes; null for none. The text is
// copied.
void process_guard_temp_file(const char* path);

// Takes the machine-wide lock named `key` for the rest of the process; the
// system releases it however the process ends. False when another process
// holds it. A system without the means to lock is not held up.
bool process_lock(const char* key);

// Fixed text.
constexpr const char kInterruptHint[] =
    "Interrupted: the controller may be left in its bootloader; running the same command "
    "again completes the job";
