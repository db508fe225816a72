#pragma once

// Command runners; each returns the process exit status.
int reboot_command();
int armupgrade(const char* path);
int spiupgrade(const char* path);
