#pragma once

// The recovery server, fixed when the tool is built.
const char* recovery_base_url(); // scheme and host, ending in "/"
const char* recovery_ca_file();  // CA bundle; empty for the system store
