#pragma once

// The firmware command runners, main processor and slave; each returns the
// process exit status.
int armupgrade(const char* path);
int spiupgrade(const char* path);
