#pragma once

// How a command ended; the front end alone turns it into the exit status.
enum class CommandResult {
    ok,              // done, or a command that only prints a message
    failed,          // an ordinary failure, its message printed
    file_unreadable, // a file named on the command line, or the recovery download, could not be read
    differs,         // a comparison that found a difference (verify): an answer, not a failure
    undecided,       // a comparison that could not tell (verify)
};
