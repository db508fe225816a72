#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

// The requests a link has sent in this run, each kept as its command and the
// head of its bytes: all that a reply test reads of a request (the echoed
// bytes and a data count lie within it). A reply that fails the test of the
// request in hand but passes the test of one of these is a copy of an answer
// already had, or of one to a resend: dropped at no cost, so that a link that
// doubles its replies starts no resends. A copy may come long after its
// request (a few ms late on a fast link is a hundred exchanges back), so all
// of the run's requests are kept; a run sends a few thousand at most.
template <typename Command>
class SentRequests {
public:
    static constexpr size_t kHeadBytes = 24;

    void note(const Command& command, const uint8_t* request, size_t length)
    {
        Sent& sent = sent_.emplace_back();
        sent.command = &command;
        std::copy_n(request, std::min(length, kHeadBytes), sent.head.begin());
    }

    // Whether `passes(command, request_head)` holds for one of them; the
    // latest first, as a copy most often answers a recent request.
    template <typename Test>
    bool any(Test&& passes) const
    {
        return std::any_of(sent_.rbegin(), sent_.rend(), [&](const Sent& sent) {
            return passes(*sent.command, sent.head.data());
        });
    }

    void clear() { sent_.clear(); }

private:
    struct Sent {
        const Command* command = nullptr;
        std::array<uint8_t, kHeadBytes> head{};
    };
    // Grown a block at a time, never copied: no peak of two copies.
    std::deque<Sent> sent_;
};

// Milliseconds left of a wait of `milliseconds` that began at `start`.
inline int wait_left_ms(std::chrono::steady_clock::time_point start, int milliseconds)
{
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return std::max(0, milliseconds - int(spent.count()));
}
