// The fault script of the simulator, called directly: what leaves for each
// reply under each kind of fault, and that a seed repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "faults.h"

using sim::FaultSettings;
using sim::Outgoing;

namespace {

using Bytes = std::vector<uint8_t>;

// A reply that tells which one it is: bytes 10-11 hold i.
Bytes reply_number(int i)
{
    Bytes reply = {'E', 'C', 'U', 'R', 'E', 'P', 'L', 'Y', 'M', 'W', uint8_t(i), uint8_t(i >> 8)};
    for (int k = 0; k < 10; ++k)
        reply.push_back(uint8_t(i * 7 + k));
    return reply;
}

int number_of(const Bytes& reply) { return reply[10] | reply[11] << 8; }

// Feeds `count` distinct replies through a fresh script; per reply, what left.
std::vector<std::vector<Outgoing>> run(const FaultSettings& settings, int count,
                                       std::vector<std::string>* notes = nullptr)
{
    sim::Script script = sim::fault_script(settings, [notes](const std::string& text) {
        if (notes)
            notes->push_back(text);
    });
    std::vector<std::vector<Outgoing>> sent;
    for (int i = 0; i < count; ++i)
        sent.push_back(script({}, reply_number(i), i));
    return sent;
}

std::vector<Bytes> flat(const std::vector<std::vector<Outgoing>>& sent)
{
    std::vector<Bytes> all;
    for (const auto& one : sent)
        for (const Outgoing& datagram : one)
            all.push_back(datagram.bytes);
    return all;
}

std::vector<Outgoing> flat_outgoing(const std::vector<std::vector<Outgoing>>& sent)
{
    std::vector<Outgoing> all;
    for (const auto& one : sent)
        all.insert(all.end(), one.begin(), one.end());
    return all;
}

TEST(Faults, CertainFaultsDoWhatTheySay)
{
    std::vector<Bytes> replies;
    for (int i = 0; i < 6; ++i)
        replies.push_back(reply_number(i));
    auto r = [&](int i) { return replies[size_t(i)]; };
    struct Case {
        const char* name;
        FaultSettings settings;
        std::vector<Bytes> expected; // every datagram sent, in order
    };
    const Case cases[] = {
        {"none", {}, replies},
        {"drop", {.drop = 1}, {}},
        {"duplicate",
         {.duplicate = 1},
         {r(0), r(0), r(1), r(1), r(2), r(2), r(3), r(3), r(4), r(4), r(5), r(5)}},
        // One held at a time: every second reply waits behind the one after it.
        {"reorder", {.reorder = 1}, {r(1), r(0), r(3), r(2), r(5), r(4)}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flat(run(c.settings, 6)), c.expected) << c.name;
}

// Whatever is lost, every other reply leaves exactly once, and one held back
// leaves only after the reply to the next request, even when that one is lost.
TEST(Faults, HeldRepliesLeaveOnceAndLate)
{
    const int n = 200;
    std::vector<std::string> notes;
    const auto sent = run({.drop = 0.5, .reorder = 0.5, .seed = 3}, n, &notes);
    int held = 0, dropped = 0;
    for (const std::string& note : notes) {
        held += note == "reply held back";
        dropped += note == "reply dropped";
    }
    std::vector<int> seen(n, 0);
    for (size_t call = 0; call < sent.size(); ++call)
        for (const Outgoing& datagram : sent[call]) {
            const int number = number_of(datagram.bytes);
            ASSERT_LE(size_t(number), call);
            ++seen[size_t(number)];
        }
    int delivered = 0;
    for (int count : seen) {
        EXPECT_LE(count, 1);
        delivered += count;
    }
    EXPECT_GT(held, 20);
    EXPECT_GT(dropped, 60);
    const int still_held = notes.back() == "reply held back" ? 1 : 0;
    EXPECT_EQ(delivered, n - dropped - still_held);
}

TEST(Faults, CorruptionChangesExactlyOneByte)
{
    std::vector<std::string> notes;
    auto sent = run({.corrupt = 1, .seed = 11}, 50, &notes);
    std::vector<size_t> positions;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(sent[size_t(i)].size(), 1u);
        const Bytes& got = sent[size_t(i)][0].bytes;
        const Bytes original = reply_number(i);
        ASSERT_EQ(got.size(), original.size());
        int differing = 0;
        for (size_t k = 0; k < got.size(); ++k)
            if (got[k] != original[k]) {
                ++differing;
                positions.push_back(k);
                EXPECT_EQ(notes[size_t(i)], "byte " + std::to_string(k) + " of the reply changed");
            }
        EXPECT_EQ(differing, 1) << "reply " << i;
    }
    // Not always the same byte: the header is hit as well as the fields.
    std::sort(positions.begin(), positions.end());
    EXPECT_LT(positions.front(), 8u);
    EXPECT_GE(positions.back(), 10u);
}

TEST(Faults, RatesFollowTheProbabilities)
{
    const int n = 4000;
    std::vector<std::string> notes;
    run({.drop = 0.2, .duplicate = 0.1, .corrupt = 0.05, .seed = 5}, n, &notes);
    auto count = [&](const std::string& prefix) {
        int c = 0;
        for (const std::string& note : notes)
            c += note.rfind(prefix, 0) == 0;
        return double(c) / n;
    };
    EXPECT_NEAR(count("reply dropped"), 0.2, 0.03);
    // Duplication and corruption are drawn only for replies that were not dropped.
    EXPECT_NEAR(count("reply sent twice"), 0.8 * 0.1, 0.02);
    EXPECT_NEAR(count("byte "), 0.8 * 0.05, 0.015);
}

TEST(Faults, DelaysStayWithinTheLimit)
{
    auto sent = run({.duplicate = 0.3, .delay_ms = 40, .seed = 9}, 300);
    int longest = 0, zero = 0, total = 0;
    for (const auto& one : sent)
        for (const Outgoing& datagram : one) {
            EXPECT_GE(datagram.delay_ms, 0);
            EXPECT_LE(datagram.delay_ms, 40);
            longest = std::max(longest, datagram.delay_ms);
            zero += datagram.delay_ms == 0;
            ++total;
        }
    EXPECT_EQ(longest, 40);
    EXPECT_LT(zero, total / 10);
}

// A late reply leaves once, late by the time given; late replies have dice
// of their own, so a seed's other faults stay what they were.
TEST(Faults, LateRepliesLeaveLateAndLeaveTheOtherFaultsAlone)
{
    for (const Outgoing& datagram : flat_outgoing(run({.late = 1, .late_by_ms = 2300}, 5)))
        EXPECT_EQ(datagram.delay_ms, 2300);
    const FaultSettings base{.drop = 0.2, .duplicate = 0.2, .reorder = 0.2, .seed = 11};
    FaultSettings with_late = base;
    with_late.late = 0.5;
    const auto plain = run(base, 200), late = run(with_late, 200);
    EXPECT_EQ(flat(plain), flat(late));
    int late_count = 0;
    for (const Outgoing& datagram : flat_outgoing(late))
        late_count += datagram.delay_ms == 2200;
    EXPECT_GT(late_count, 50);
    EXPECT_LT(late_count, 150);
}

TEST(Faults, TheSeedDecides)
{
    const FaultSettings settings{.drop = 0.3, .duplicate = 0.2, .reorder = 0.2, .corrupt = 0.1,
                                 .delay_ms = 5, .seed = 42};
    auto delays = [](const std::vector<std::vector<Outgoing>>& sent) {
        std::vector<int> all;
        for (const auto& one : sent)
            for (const Outgoing& datagram : one)
                all.push_back(datagram.delay_ms);
        return all;
    };
    const auto first = run(settings, 300), again = run(settings, 300);
    FaultSettings other = settings;
    other.seed = 43;
    const auto different = run(other, 300);
    EXPECT_EQ(flat(first), flat(again));
    EXPECT_EQ(delays(first), delays(again));
    EXPECT_NE(flat(first), flat(different));
}

TEST(Faults, NoReplyNoFault)
{
    sim::Script script = sim::fault_script({.duplicate = 1, .reorder = 0});
    EXPECT_TRUE(script({}, std::nullopt, 0).empty());
    // A reply held back waits through requests that get no reply.
    sim::Script holding = sim::fault_script({.reorder = 1});
    EXPECT_TRUE(holding({}, reply_number(0), 0).empty());
    EXPECT_TRUE(holding({}, std::nullopt, 1).empty());
    EXPECT_EQ(flat({holding({}, reply_number(2), 2)}),
              (std::vector<Bytes>{reply_number(2), reply_number(0)}));
}

} // namespace
