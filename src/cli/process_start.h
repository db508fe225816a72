#pragma once

// Called before anything else: standard descriptors 0-2 that are closed are
// opened on the null device, so that no socket or file takes their place;
// SIGPIPE and SIGXFSZ are ignored (the failing write reports instead);
// SIGINT and SIGTERM (Ctrl-C and Ctrl-Break on Windows) end the run at once
// with kInterruptHint on standard error, removing the file named by
// process_guard_temp_file, with status 128 + signal (1 on Windows).
void process_start();

// Fixed text.
constexpr const char kInterruptHint[] =
    "Interrupted: the controller may be left in its bootloader; running the same command "
    "again completes the job";
