#pragma once

// Columns of the terminal or console that standard output shows on; 0 when
// it cannot tell.
int terminal_columns();
