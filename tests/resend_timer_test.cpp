// The waits before a quick resend: from this run's round trips, doubled per
// resend, capped at the fixed wait, and never giving up before both the
// fixed attempts and their fixed total time are spent.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "link/resend_timer.h"

namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kTotal = 10'000 * kMs; // five attempts of 2 s

struct WaitCase {
    const char* name;
    std::vector<int64_t> round_trips_us; // samples taken before the request
    int attempt;
    int64_t elapsed_us;
    int64_t expected_wait_us; // 0: given up
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class ResendWaits : public testing::TestWithParam<WaitCase> {};

TEST_P(ResendWaits, Schedule)
{
    const WaitCase& c = GetParam();
    ResendTimer timer;
    for (int64_t rtt : c.round_trips_us)
        timer.sample(rtt);
    EXPECT_EQ(timer.next_wait_us(c.attempt, 5, c.elapsed_us, kTotal), c.expected_wait_us);
}

// A first round trip R sets the smoothed time to R and the variation to R/2:
// the wait is R + 4 R/2 = 3R. Later ones move them by 1/8 and 1/4.
INSTANTIATE_TEST_SUITE_P(
    Table, ResendWaits,
    testing::Values(
        WaitCase{"NoSampleFirstWait", {}, 0, 0, 50 * kMs},
        WaitCase{"NoSampleDoubles", {}, 3, 350 * kMs, 400 * kMs},
        WaitCase{"OneSampleThreeRoundTrips", {30 * kMs}, 0, 0, 90 * kMs},
        WaitCase{"FastLinkFloor", {100}, 0, 0, 20 * kMs},
        WaitCase{"FloorDoubles", {100}, 2, 60 * kMs, 80 * kMs},
        // 40 ms, then 40 ms again: variation (3*20 + 0)/4 = 15 ms, smoothed
        // 40 ms: 40 + 60 = 100 ms.
        WaitCase{"SteadySamplesNarrow", {40 * kMs, 40 * kMs}, 0, 0, 100 * kMs},
        // 10 ms then 90 ms: variation (3*5 + 80)/4 = 23.75 ms, smoothed
        // (70 + 90)/8 = 20 ms: 20 + 95 = 115 ms.
        WaitCase{"JitterWidens", {10 * kMs, 90 * kMs}, 0, 0, 115 * kMs},
        WaitCase{"CappedAtFixedWait", {}, 8, 3000 * kMs, 2000 * kMs},
        WaitCase{"SlowLinkCappedAtOnce", {1500 * kMs}, 0, 0, 2000 * kMs},
        // Five attempts spent but 10 s not yet: resend, the last wait ending at 10 s.
        WaitCase{"PastAttemptsBeforeTotal", {}, 5, 1550 * kMs, 1600 * kMs},
        WaitCase{"LastWaitCutToTotal", {}, 9, 9150 * kMs, 850 * kMs},
        WaitCase{"GivenUpAtTotal", {}, 9, 10'000 * kMs, 0},
        // 10 s passed but attempts left (a slow link): they still go out.
        WaitCase{"AttemptsLeftAfterTotal", {1500 * kMs}, 4, 12'000 * kMs, 2000 * kMs}),
    [](const testing::TestParamInfo<WaitCase>& param) { return param.param.name; });

// A silent controller: the sends and their waits from the first send, to the
// point of giving up, add up to the fixed total and no less.
TEST(ResendTimer, SilentControllerGetsTheFullTotal)
{
    ResendTimer timer;
    int64_t elapsed = 0;
    int sends = 0;
    for (int attempt = 0;; ++attempt) {
        const int64_t wait = timer.next_wait_us(attempt, 5, elapsed, kTotal);
        if (wait == 0)
            break;
        ++sends;
        elapsed += wait;
    }
    EXPECT_EQ(elapsed, kTotal);
    // 50+100+200+400+800 ms, then 1.6 s, three of 2 s and the 0.85 s rest.
    EXPECT_EQ(sends, 10);
}

// Karn's rule is the caller's (a resent request's reply is never sampled);
// here: a sample, once taken, sets the wait regardless of its attempt count,
// and reset() forgets it for the next run.
TEST(ResendTimer, ResetForgetsTheRun)
{
    ResendTimer timer;
    timer.sample(200 * kMs);
    EXPECT_TRUE(timer.sampled());
    EXPECT_EQ(timer.wait_us(0), 600 * kMs);
    timer.reset();
    EXPECT_FALSE(timer.sampled());
    EXPECT_EQ(timer.wait_us(0), 50 * kMs);
}

} // namespace
