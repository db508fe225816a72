#pragma once

// The local-socket protocol between the simulator's USB bus and the test
// build of the tool's HID platform layer. One SOCK_SEQPACKET message per
// request or answer; the first byte says what it is, integers little-endian.
//
//   'L'                        -> 'L' then per interface: page u16, usage u16,
//                                 input, output, feature lengths i32, path
//                                 length u16, path, location length u16,
//                                 location (empty: unknown)
//   'P' path                   -> 'P' ok u8, UTF-16 code units u16 each
//   'O' path                   -> 'O' ok u8; on ok the connection is the open device
//   'W' report (open device)   -> 'A' ok u8, written i32; then 'I' report per input
//
// A device that leaves the bus has its connections closed.

#include <cstdint>

namespace hid_socket {
constexpr const char* kEnvironmentVariable = "ZEVIREZ_FAKE_HID_SOCKET";
constexpr uint8_t kList = 'L';
constexpr uint8_t kProduct = 'P';
constexpr uint8_t kOpen = 'O';
constexpr uint8_t kWrite = 'W';
constexpr uint8_t kWriteAnswer = 'A';
constexpr uint8_t kInput = 'I';
constexpr size_t kMaxMessage = 70000;
} // namespace hid_socket
