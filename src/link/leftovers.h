#pragma once

#include <algorithm>
#include <chrono>

// Replies still due to requests a link sent before the one in hand: the
// resends of an exchange that ended, whose answers may yet come. While any
// are due, a datagram or report that fails the reply test is taken as one of
// them: dropped, at no attempt, so that it starts no resend and so no chain
// of further leftovers.
struct Leftovers {
    // A reply that never comes must not leave credit for ever.
    static constexpr int kMostDue = 16;
    int due = 0;

    void expect(int replies) { due = std::min(due + std::max(replies, 0), kMostDue); }
    void take(int replies) { due = std::max(due - replies, 0); }
};

// Milliseconds left of a wait of `milliseconds` that began at `start`.
inline int wait_left_ms(std::chrono::steady_clock::time_point start, int milliseconds)
{
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return std::max(0, milliseconds - int(spent.count()));
}
