/*
 * Serves the local-socket HID protocol from one serving thread. start binds a SOCK_SEQPACKET
 * listener and launches serve, which polls the wake pipe, the listener and every connection
 * together. Each received message goes to handle, and a connection closes when it fails or when
 * its device has left the bus. handle answers list, product and open requests at once; for a write
 * it answers first, then sends the device's input reports straight away or files them in held_,
 * sorted by due time. send_held drains due reports before each poll and supplies poll's timeout,
 * so held reports need no timer of their own.
 */
#include "hid_socket_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "hid_socket_protocol.h"

namespace sim {

namespace {

// MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the simulator; a
// failed or short send is ignored here.
void send_message(int fd, const std::vector<uint8_t>& message)
{
    (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
}

// Appends v as two bytes through put_u16, which the protocol header gives as little-endian.
void append_u16(std::vector<uint8_t>& out, uint16_t v)
{
    uint8_t bytes[2];
    put_u16(bytes, v);
    out.insert(out.end(), bytes, bytes + 2);
}

// The signed value goes out as its two's-complement bit pattern, so -1 becomes four 0xFF bytes.
void append_i32(std::vector<uint8_t>& out, int32_t v)
{
    uint8_t bytes[4];
    put_u32(bytes, uint32_t(v));
    out.insert(out.end(), bytes, bytes + 4);
}

} // namespace

bool HidSocketServer::start(const std::string& socket_path)
{
    sockaddr_un address{};
    // sun_path needs room for the terminating NUL, so a path as long as the array is refused; the
    // memcpy below copies size()+1 bytes to include it.
    if (socket_path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // SEQPACKET keeps message boundaries, so each recv in serve gets exactly one request.
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        return false;
    ::unlink(socket_path.c_str());
    // A leftover socket file at this path would make bind fail with EADDRINUSE, hence the unlink
    // just before.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
        // stop calls close and unlink, which may overwrite errno, so the errno of the failed bind
        // or listen is saved for the caller.
        const int saved = errno;
        stop();
        errno = saved;
        return false;
    }
    // Recorded only once bind has succeeded, so stop unlinks only a file this server bound.
    socket_path_ = socket_path;
    // The thread starts last, so serve never sees a half-built listener; if the wake pipe cannot
    // be made, stop tears down the listener and the socket file.
    if (!serving_.start([this] { serve(); })) {
        const int saved = errno;
        stop();
        errno = saved;
        return false;
    }
    return true;
}

void HidSocketServer::stop()
{
    // The thread is joined first, so serve no longer uses the descriptors closed below; repeating
    // stop is harmless, since listener_ of -1 and an empty path skip the rest.
    serving_.stop();
    for (Connection& c : connections_)
        ::close(c.fd);
    connections_.clear();
    if (listener_ >= 0)
        ::close(listener_);
    listener_ = -1;
    if (!socket_path_.empty())
        ::unlink(socket_path_.c_str());
    socket_path_.clear();
}

// Rebuilds the poll set on each pass: index 0 is the wake pipe, 1 the listener, and 2 onward
// follow connections_ in order, which the loop relies on when it pairs fds[i + 2] with
// connections_[i].
void HidSocketServer::serve()
{
    std::vector<uint8_t> buffer(hid_socket::kMaxMessage);
    while (serving_.running()) {
        std::vector<pollfd> fds{{serving_.wake_fd(), POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Connection& c : connections_)
            fds.push_back({c.fd, POLLIN, 0});
        // send_held flushes due reports and returns poll's timeout, -1 (wait without limit) when
        // nothing is held; a failed poll, such as one interrupted by a signal, just goes round
        // again.
        if (::poll(fds.data(), fds.size(), send_held()) < 0)
            continue;
        // Any event on the wake pipe means stop was called; the loop leaves without reading the
        // other descriptors.
        if (fds[0].revents != 0)
            break;
        // Descriptors are only collected here and closed after the loop, because erasing from
        // connections_ inside it would shift the indices that pair it with fds.
        std::vector<int> to_close;
        for (size_t i = 0; i < connections_.size(); ++i) {
            if (fds[i + 2].revents == 0)
                continue;
            Connection& c = connections_[i];
            // recv returns 0 when the peer closed and a negative value on error; either closes the
            // connection, as does a message that handle refuses.
            const ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
            if (got <= 0 ||
                !handle(c, std::vector<uint8_t>(buffer.begin(), buffer.begin() + got))) {
                to_close.push_back(c.fd);
                continue;
            }
            // A device that left the bus takes its open connections with it.
            if (!c.device.empty() && !bus_.present(c.device))
                for (const Connection& other : connections_)
                    if (other.device == c.device)
                        to_close.push_back(other.fd);
        }
        // Held reports for closing connections are dropped first, so send_held never writes to a
        // descriptor that was closed and may be reused by accept4.
        std::erase_if(held_, [&](const Held& h) {
            return std::find(to_close.begin(), to_close.end(), h.fd) != to_close.end();
        });
        // A descriptor can be in to_close twice (its own failure and its device leaving); the
        // first match closes it once and erases the entry.
        std::erase_if(connections_, [&](const Connection& c) {
            for (int fd : to_close)
                if (fd == c.fd) {
                    ::close(c.fd);
                    return true;
                }
            return false;
        });
        // Accepting after the erase means a new descriptor enters the poll set only on the next
        // pass, so the index pairing above stays intact.
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                connections_.push_back({fd, {}});
        }
    }
}

// Relies on held_ being sorted by due: it sends the leading run of due entries and stops at the
// first that is not. Example: entries due 3 ms ago and 7.2 ms ahead send the first and return 8,
// because ceil rounds up and poll then never wakes before the report is due.
int HidSocketServer::send_held()
{
    const auto now = std::chrono::steady_clock::now();
    size_t sent = 0;
    for (; sent < held_.size() && held_[sent].due <= now; ++sent)
        send_message(held_[sent].fd, held_[sent].message);
    held_.erase(held_.begin(), held_.begin() + long(sent));
    if (held_.empty())
        return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(held_.front().due - now);
    return int(wait.count());
}

bool HidSocketServer::handle(Connection& c, const std::vector<uint8_t>& message)
{
    // An empty message has no type byte, so the connection is closed.
    if (message.empty())
        return false;
    // The bytes after the type byte, used as the device path by product and open.
    const std::string argument(message.begin() + 1, message.end());
    // Each answer starts with the request's type byte, except a write's, which is rebuilt to start
    // with 'A'.
    std::vector<uint8_t> answer{message[0]};
    switch (message[0]) {
    case hid_socket::kList:
        // Entries go back to back with no count in front, so the reader takes them until the
        // message ends.
        for (const HidListing& entry : bus_.list()) {
            append_u16(answer, entry.usage_page);
            append_u16(answer, entry.usage);
            append_i32(answer, entry.input_length);
            append_i32(answer, entry.output_length);
            append_i32(answer, entry.feature_length);
            // Path and location each go as a u16 length followed by their bytes.
            append_u16(answer, uint16_t(entry.path.size()));
            answer.insert(answer.end(), entry.path.begin(), entry.path.end());
            append_u16(answer, uint16_t(entry.location.size()));
            answer.insert(answer.end(), entry.location.begin(), entry.location.end());
        }
        break;
    case hid_socket::kProduct: {
        const auto product = bus_.product(argument);
        answer.push_back(product ? 1 : 0);
        if (product)
            for (char16_t unit : *product)
                append_u16(answer, uint16_t(unit));
        break;
    }
    case hid_socket::kOpen:
        // A connection opens at most one device; a second open on it closes the connection.
        if (!c.device.empty())
            return false;
        answer.push_back(bus_.open(argument) ? 1 : 0);
        // Only a successful open binds the connection to the path, so a failed open can be retried
        // on the same connection.
        if (answer.back() == 1)
            c.device = argument;
        break;
    case hid_socket::kWrite: {
        // A write before any open closes the connection.
        if (c.device.empty())
            return false;
        const std::vector<uint8_t> report(message.begin() + 1, message.end());
        const ReportResponse response = bus_.write(c.device, report);
        // ok is 0 with 0 written when the bus fails the write; otherwise written is the bus's
        // count, or the whole report length when that count is negative.
        answer = {hid_socket::kWriteAnswer, uint8_t(response.write_fails ? 0 : 1)};
        append_i32(answer, response.write_fails ? 0
                           : response.written < 0 ? int32_t(report.size())
                                                  : response.written);
        // The write answer leaves before any input report, so the tool always reads the answer
        // first.
        send_message(c.fd, answer);
        const auto due = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(response.inputs_after_ms);
        for (const std::vector<uint8_t>& input : response.inputs) {
            std::vector<uint8_t> carried{hid_socket::kInput};
            carried.insert(carried.end(), input.begin(), input.end());
            // A delayed report goes in before the first entry due later, after any with the same
            // due time, which keeps held_ sorted and same-time reports in the device's order;
            // poll's next timeout then covers it.
            if (response.inputs_after_ms > 0) {
                const auto later = std::find_if(held_.begin(), held_.end(),
                                                [&](const Held& h) { return h.due > due; });
                held_.insert(later, {due, c.fd, std::move(carried)});
            } else
                send_message(c.fd, carried);
        }
        // Returns here because the answer has already been sent above.
        return true;
    }
    default:
        return false;
    }
    send_message(c.fd, answer);
    return true;
}

} // namespace sim
