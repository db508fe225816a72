#pragma once

// Pauses the calling thread for `milliseconds`, the whole time even when a
// signal interrupts the wait.
void sleep_ms(int milliseconds);
