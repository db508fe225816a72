#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

// When to resend a request the controller answers at once. The first wait
// follows this run's round trips (smoothed time and variation, weighted as
// TCP weights them), doubles after each resend and never exceeds the fixed
// wait. Patience is kept in full: a request is given up only once both the
// fixed number of attempts is spent and as much time has passed as those
// attempts would have taken at fixed waits. Pure arithmetic in microseconds;
// the caller reads the clock.
class ResendTimer {
public:
    static constexpr int64_t kFirstWaitUs = 50'000;  // before any round trip is known
    static constexpr int64_t kLeastWaitUs = 20'000;  // after one is
    static constexpr int64_t kMostWaitUs = 2'000'000;

    // A round trip of a request that was sent once: the reply to a resent one
    // may answer any of its copies, so it says nothing (Karn's rule).
    void sample(int64_t round_trip_us)
    {
        round_trip_us = std::max<int64_t>(round_trip_us, 0);
        if (!sampled_) {
            smoothed_us_ = round_trip_us;
            variation_us_ = round_trip_us / 2;
            sampled_ = true;
            return;
        }
        variation_us_ = (3 * variation_us_ + std::llabs(smoothed_us_ - round_trip_us)) / 4;
        smoothed_us_ = (7 * smoothed_us_ + round_trip_us) / 8;
    }

    // The wait for the reply to attempt `attempt` (0: the first send).
    int64_t wait_us(int attempt) const
    {
        int64_t wait = sampled_ ? std::max(kLeastWaitUs, smoothed_us_ + 4 * variation_us_)
                                : kFirstWaitUs;
        for (int i = 0; i < attempt && wait < kMostWaitUs; ++i)
            wait *= 2;
        return std::min(wait, kMostWaitUs);
    }

    // The wait for attempt `attempt` when `elapsed_us` have passed since the
    // first send, or 0 when the request is given up: after `attempts`
    // attempts and `total_us`, whichever comes later. The last wait is cut to
    // end at `total_us`.
    int64_t next_wait_us(int attempt, int attempts, int64_t elapsed_us, int64_t total_us) const
    {
        const int64_t wait = wait_us(attempt);
        if (attempt < attempts)
            return wait;
        return std::clamp<int64_t>(total_us - elapsed_us, 0, wait);
    }

    bool sampled() const { return sampled_; }
    void reset() { *this = ResendTimer{}; }

private:
    bool sampled_ = false;
    int64_t smoothed_us_ = 0;
    int64_t variation_us_ = 0;
};
