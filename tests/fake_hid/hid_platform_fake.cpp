// The HID platform layer of the test build: HID interfaces served by the
// simulator's USB bus over a local socket named by an environment variable.
// Without the variable no interface is present.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "base/bytes.h"
#include "hid_socket_protocol.h"
#include "link/hid_platform.h"

// Holds one open interface: the connection kept from a successful open, plus the input reports
// that reached it while a write waited for its answer. Read takes from this queue before the
// socket, and flush empties it.
struct HidDevice {
    int fd = -1;
    std::deque<std::vector<uint8_t>> inputs; // arrived while a write waited for its answer
};

namespace {

// How long the bus may take to answer a request of its own protocol.
constexpr int kAnswerTimeoutMs = 10000;

// The path is read from the environment on every call. It is refused when unset, or when its
// length leaves no room for the terminating NUL in sun_path. A sequenced-packet socket keeps
// message boundaries, so each recv returns exactly one message.
int connect_bus()
{
    const char* path = std::getenv(hid_socket::kEnvironmentVariable);
    sockaddr_un address{};
    if (path == nullptr || std::strlen(path) >= sizeof address.sun_path)
        return -1;
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Every message is a kind byte followed by the body. Success means the whole message went out in
// one send. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
bool send_message(int fd, uint8_t kind, const void* body, size_t length)
{
    std::vector<uint8_t> message{kind};
    const auto* bytes = static_cast<const uint8_t*>(body);
    message.insert(message.end(), bytes, bytes + length);
    return ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size());
}

// The next message within the time-out; false on time-out, error or a closed peer.
bool receive_message(int fd, std::vector<uint8_t>& message, int timeout_ms)
{
    // Interrupted polls are retried with the full time-out again. A time-out of 0 only checks for
    // a message that is already waiting.
    pollfd wait{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    message.resize(hid_socket::kMaxMessage);
    const ssize_t got = ::recv(fd, message.data(), message.size(), 0);
    // A result of 0 is a peer that closed, treated like an error.
    if (got <= 0)
        return false;
    message.resize(size_t(got));
    return true;
}

// One request and its answer on a connection of its own.
bool ask(uint8_t kind, const std::string& argument, std::vector<uint8_t>& answer)
{
    // Opens a fresh connection for each request and closes it on every path. The answer counts
    // only if it echoes the request's kind in byte 0.
    const int fd = connect_bus();
    if (fd < 0)
        return false;
    const bool ok = send_message(fd, kind, argument.data(), argument.size()) &&
                    receive_message(fd, answer, kAnswerTimeoutMs) && !answer.empty() &&
                    answer[0] == kind;
    ::close(fd);
    return ok;
}

} // namespace

std::vector<HidInterface> hid_platform_list()
{
    std::vector<HidInterface> interfaces;
    std::vector<uint8_t> answer;
    if (!ask(hid_socket::kList, {}, answer))
        return interfaces;
    // Byte 0 is the kind. Each record is an 18-byte header: u16 usage page, u16 usage, three u32
    // report lengths and a u16 path length. The path follows, then a u16 location length and the
    // location. A record cut short ends the list, and earlier entries are kept. Since ask
    // guarantees at least one byte, the subtraction cannot wrap. A 1-byte answer gives an empty
    // list.
    size_t at = 1;
    while (answer.size() - at >= 18) {
        HidInterface entry;
        entry.usage_page = get_u16(&answer[at]);
        entry.usage = get_u16(&answer[at + 2]);
        entry.input_length = int32_t(get_u32(&answer[at + 4]));
        entry.output_length = int32_t(get_u32(&answer[at + 8]));
        entry.feature_length = int32_t(get_u32(&answer[at + 12]));
        const size_t path_length = get_u16(&answer[at + 16]);
        at += 18;
        if (answer.size() - at < path_length)
            break;
        entry.path.assign(answer.begin() + long(at), answer.begin() + long(at + path_length));
        at += path_length;
        if (answer.size() - at < 2)
            break;
        const size_t location_length = get_u16(&answer[at]);
        at += 2;
        if (answer.size() - at < location_length)
            break;
        entry.location.assign(answer.begin() + long(at), answer.begin() + long(at + location_length));
        at += location_length;
        interfaces.push_back(entry);
    }
    return interfaces;
}

bool hid_platform_product(const std::string& path, std::u16string& units)
{
    std::vector<uint8_t> answer;
    // Byte 1 is the status; only 1 counts. UTF-16 units start at byte 2, and an odd trailing byte
    // is ignored: a 7-byte answer yields the units at bytes 2 and 4.
    if (!ask(hid_socket::kProduct, path, answer) || answer.size() < 2 || answer[1] != 1)
        return false;
    units.clear();
    for (size_t at = 2; at + 1 < answer.size(); at += 2)
        units.push_back(char16_t(get_u16(&answer[at])));
    return true;
}

HidDevice* hid_platform_open(const std::string& path)
{
    const int fd = connect_bus();
    if (fd < 0)
        return nullptr;
    std::vector<uint8_t> answer;
    // The open answer must be exactly kind plus a status of 1. The connection then stays open as
    // the device's channel.
    if (send_message(fd, hid_socket::kOpen, path.data(), path.size()) &&
        receive_message(fd, answer, kAnswerTimeoutMs) && answer.size() == 2 &&
        answer[0] == hid_socket::kOpen && answer[1] == 1) {
        auto* device = new HidDevice;
        device->fd = fd;
        return device;
    }
    ::close(fd);
    return nullptr;
}

void hid_platform_close(HidDevice* device)
{
    if (device == nullptr)
        return;
    ::close(device->fd);
    delete device;
}

bool hid_platform_write(HidDevice* device, const uint8_t* report, int length, int* written)
{
    *written = 0;
    if (device == nullptr || length < 0 ||
        !send_message(device->fd, hid_socket::kWrite, report, size_t(length)))
        return false;
    std::vector<uint8_t> message;
    // Input reports that arrive before the write's answer are queued, not lost, and other kinds
    // are skipped. The 6-byte answer holds kind, status and a u32 count at byte 2. A time-out or a
    // closed peer gives false with written left at 0.
    while (receive_message(device->fd, message, kAnswerTimeoutMs)) {
        if (message[0] == hid_socket::kInput) {
            device->inputs.emplace_back(message.begin() + 1, message.end());
        } else if (message[0] == hid_socket::kWriteAnswer && message.size() == 6) {
            *written = int32_t(get_u32(&message[2]));
            return message[1] == 1;
        }
    }
    return false;
}

bool hid_platform_read(HidDevice* device, uint8_t* report, int length, int* read, int timeout_ms)
{
    *read = 0;
    if (device == nullptr || length < 0)
        return false;
    std::vector<uint8_t> input;
    // Queued reports go first, oldest first. Each skipped non-input message restarts the time-out,
    // so the total wait can exceed timeout_ms.
    if (!device->inputs.empty()) {
        input = std::move(device->inputs.front());
        device->inputs.pop_front();
    } else {
        std::vector<uint8_t> message;
        do {
            if (!receive_message(device->fd, message, timeout_ms))
                return false;
        } while (message[0] != hid_socket::kInput);
        input.assign(message.begin() + 1, message.end());
    }
    // Like a system read: a longer report is cut to the buffer.
    const size_t n = std::min(input.size(), size_t(length));
    std::memcpy(report, input.data(), n);
    *read = int(n);
    return true;
}

// Each simulated bus is a machine's USB of its own.
std::string hid_platform_lock_scope()
{
    const char* path = std::getenv(hid_socket::kEnvironmentVariable);
    // An unset variable gives just "usb ".
    return std::string("usb ") + (path != nullptr ? path : "");
}

int hid_platform_flush(HidDevice* device)
{
    if (device == nullptr)
        return 0;
    // Counts the queued reports plus the input messages already waiting on the socket. Waiting
    // messages of other kinds are read and discarded without being counted.
    int flushed = int(device->inputs.size());
    device->inputs.clear();
    std::vector<uint8_t> message;
    while (receive_message(device->fd, message, 0))
        flushed += message[0] == hid_socket::kInput;
    return flushed;
}
