#pragma once

#include <cstdint>

// The bootloader's link to the slave processor, over USB reports only.
// Requests: "SL" and a third letter in bytes 1-3; replies echo bytes 1-8 and
// carry their status in byte 9.

constexpr int kSlaveChunk = 32;
constexpr int kSlaveMinOutput = 9 + kSlaveChunk;
constexpr int kSlaveMinInput = 10;

// Opens the slave link: true once an "SLS" request was confirmed, false after
// 500 unconfirmed attempts or a device gone silent.
bool slave_link_start();

// Copies `size` bytes to the slave from `address` on, 32 per chunk, each one
// written and then queried. True when every chunk was confirmed.
bool slave_link_write(uint32_t address, const uint8_t* source, int32_t size);

// Burns flash bank `bank` of the slave from what was written to it: "SLF"
// with the bank and its complement. True once the slave accepted it.
bool slave_link_flash(int bank);
