// The memory commands over a real UDP socket, in-process, against the
// simulated controller; and the model's own checks of the requests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/checksum.h"
#include "link/link_state.h"
#include "memory/memory.h"
#include "lines.h"
#include "process.h"
#include "sim_fixture.h"
#include "test_bytes.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets a fresh simulated controller, constructed with true, and a link that SetUp resets
// before opening it to the simulator's address. No test inherits link state from the one before
// it.
class NetMemory : public testing::Test {
protected:
    SimController sim{true};

    void SetUp() override
    {
        link_reset();
        net_link_open(sim.address.c_str());
    }

    // Runs `call`, returning its result and what it printed.
    int run(const std::function<int()>& call, Lines& out)
    {
        // Capture starts before the call so the lines the memory commands print end up in out.
        // GetCapturedStdout ends the capture, so every run replaces out rather than adding to it.
        testing::internal::CaptureStdout();
        int result = call();
        out = split_lines(testing::internal::GetCapturedStdout());
        return result;
    }
};

TEST_F(NetMemory, WriteAndReadInChunksOf1024)
{
    // 2500 bytes do not divide evenly into 1024-byte chunks, so the last chunk is a short one of
    // 2500 - 2048 = 452 bytes.
    const Bytes data = random_bytes(2500, 1);
    Lines out;
    ASSERT_EQ(run([&] { return mem_write(0x100, data.data(), int32_t(data.size())); }, out), 1);

    auto requests = sim.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Chunk addresses step by the chunk size: 0x100, then 0x100 + 0x400 = 0x500, then 0x900.
    const uint32_t addresses[] = {0x100, 0x500, 0x900};
    const uint16_t lengths[] = {1024, 1024, 452};
    Lines expected;
    for (size_t i = 0; i < 3; ++i) {
        const Bytes& r = requests[i];
        // As these checks show, a write request is a 20-byte header followed by the chunk's data.
        // Bytes 10..13 hold the checksum, 14..17 the address and 18..19 the length.
        ASSERT_EQ(r.size(), 20u + lengths[i]);
        EXPECT_TRUE(has_text(r.data(), "ECUCOMMSMW"));
        EXPECT_EQ(get_u32(r.data() + 14), addresses[i]);
        EXPECT_EQ(get_u16(r.data() + 18), lengths[i]);
        // Each chunk prints its own request's checksum and the reply's return code. The expected
        // lines are therefore built from the captured requests rather than from fixed values.
        expected.push_back("CRC is " + hex(get_u32(r.data() + 10)));
        expected.push_back("Returncode is 1");
    }
    EXPECT_EQ(out, expected);
    // Written data lands in the model's staging memory at the same address, not in main flash.
    EXPECT_EQ(Bytes(sim.model.staging.begin() + 0x100, sim.model.staging.begin() + 0x100 + 2500),
              data);

    const Bytes flash = random_bytes(2500, 2);
    // The flash contents are placed straight into the model, so the read can only get them over
    // the link.
    std::copy(flash.begin(), flash.end(), sim.model.main_flash.begin() + 0x8000);
    Bytes read(2500, 0);
    ASSERT_EQ(run([&] { return mem_read(0x8000, read.data(), 2500); }, out), 1);
    EXPECT_EQ(read, flash);
    // A read prints one return-code line per chunk and no checksum line.
    EXPECT_EQ(out, Lines(3, "Returncode is 1"));
    // requests() holds every request since the fixture started, so the three reads are entries 3
    // to 5.
    requests = sim.server.requests();
    ASSERT_EQ(requests.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        // A read request is 16 bytes, with the address at 10 and the length at 14.
        ASSERT_EQ(requests[3 + i].size(), 16u);
        EXPECT_TRUE(has_text(requests[3 + i].data(), "ECUCOMMSMR"));
        // The read addresses follow the same chunk steps from 0x8000: 0x8000, 0x8400 and 0x8800.
        EXPECT_EQ(get_u32(requests[3 + i].data() + 10), 0x8000 + addresses[i] - 0x100);
        EXPECT_EQ(get_u16(requests[3 + i].data() + 14), lengths[i]);
    }
}

TEST_F(NetMemory, ZeroLengthSendsNothing)
{
    uint8_t byte = 0;
    Lines out;
    // A length of zero still counts as success: neither command sends a datagram or prints a line.
    EXPECT_EQ(run([&] { return mem_write(0, &byte, 0); }, out), 1);
    EXPECT_EQ(run([&] { return mem_read(0, &byte, 0); }, out), 1);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(sim.server.requests().empty());
}

TEST_F(NetMemory, FlashBurnRequests)
{
    const Bytes staged = random_bytes(0x1000, 3);
    std::copy(staged.begin(), staged.end(), sim.model.staging.begin());
    Lines out;
    // A successful burn returns 1 and prints nothing.
    ASSERT_EQ(run([] { return flash_burn(3); }, out), 1);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(run([] { return flash_burn(27); }, out), 1);
    auto requests = sim.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The bank 3 request is checked byte for byte as a fixed 16-byte datagram. For bank 27 only
    // its last two bytes are checked, and byte 14 is 0x1B, which is 27.
    EXPECT_EQ(requests[0], (Bytes{0x45, 0x43, 0x55, 0x43, 0x4F, 0x4D, 0x4D, 0x53, 0x46, 0x4C,
                                  0xEB, 0x89, 0xD0, 0x1C, 0x03, 0xFC}));
    ASSERT_EQ(requests[1].size(), 16u);
    EXPECT_EQ(requests[1][14], 0x1B);
    EXPECT_EQ(requests[1][15], 0xE4);
    // Burning bank 3 copies 0x1000 bytes of staging to main flash at 0x3000.
    EXPECT_EQ(Bytes(sim.model.main_flash.begin() + 0x3000, sim.model.main_flash.begin() + 0x4000),
              staged);
    // Bank 27's copy is the 0x1000 bytes from 0x7D000 to the end of main flash, which therefore
    // ends at 0x7E000. The read test below agrees.
    EXPECT_EQ(Bytes(sim.model.main_flash.begin() + 0x7D000, sim.model.main_flash.end()), staged);
}

// A refusal (return code 2) costs one attempt; the same datagram goes again.
TEST_F(NetMemory, WriteRefusedOnceIsSentAgain)
{
    // The script gets each request, the model's own reply and the request's index, and returns the
    // datagrams that are actually sent back. Here the first reply has its return code, at offset
    // 20, replaced by 2.
    sim.server.set_script([](const Bytes&, const std::optional<Bytes>& reply, int index) {
        Bytes answer = *reply;
        if (index == 0)
            put_u16(answer.data() + 20, 2);
        // There is one answer per request, so the repeated request gets the model's unchanged
        // reply.
        return std::vector<sim::Outgoing>{{answer}};
    });
    const Bytes data = random_bytes(100, 4);
    Lines out;
    ASSERT_EQ(run([&] { return mem_write(0, data.data(), 100); }, out), 1);
    auto requests = sim.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], requests[1]);
    // The checksum line is printed once per chunk, not once per attempt. The refused attempt
    // prints its code and then the invalid-reply line.
    EXPECT_EQ(out, (Lines{"CRC is " + hex(get_u32(requests[0].data() + 10)), "Returncode is 2",
                          "Got an invalid reply", "Returncode is 1"}));
}

// The first chunk's answer arrives again just before the second's: a copy of
// a reply already had, dropped without a line or an attempt.
TEST_F(NetMemory, LateReplyToThePreviousChunk)
{
    Bytes first_reply;
    sim.server.set_script([&](const Bytes&, const std::optional<Bytes>& reply, int index) {
        if (index == 0)
            first_reply = *reply;
        // The second request is answered twice: first with the stale copy of the first chunk's
        // reply, then with its own.
        if (index == 1)
            return std::vector<sim::Outgoing>{{first_reply}, {*reply}};
        return std::vector<sim::Outgoing>{{*reply}};
    });
    const Bytes data = random_bytes(2048, 5);
    Lines out;
    ASSERT_EQ(run([&] { return mem_write(0, data.data(), 2048); }, out), 1);
    auto requests = sim.server.requests();
    // Only two requests go out, so the stale reply cost no attempt and caused no resend.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(out, (Lines{"CRC is " + hex(get_u32(requests[0].data() + 10)), "Returncode is 1",
                          "CRC is " + hex(get_u32(requests[1].data() + 10)), "Returncode is 1"}));
    EXPECT_EQ(Bytes(sim.model.staging.begin(), sim.model.staging.begin() + 2048), data);
}

// A read reply that stops short of its data is refused rather than completed
// from what an earlier datagram left in the receive buffer.
TEST_F(NetMemory, ShortReadReplyIsRefused)
{
    const Bytes flash = random_bytes(1024, 6);
    std::copy(flash.begin(), flash.end(), sim.model.main_flash.begin());
    sim.server.set_script([](const Bytes&, const std::optional<Bytes>& reply, int index) {
        Bytes answer = *reply;
        // Only the second request's reply loses its last byte. The first read and the retry both
        // get full replies.
        if (index == 1)
            answer.pop_back();
        return std::vector<sim::Outgoing>{{answer}};
    });
    Bytes read(1024, 0);
    Lines out;
    // This first read succeeds and leaves a complete 1024-byte reply in the receive buffer.
    ASSERT_EQ(run([&] { return mem_read(0, read.data(), 1024); }, out), 1);
    // The buffer now holds a complete reply; the short one must not pass on it.
    sim.model.main_flash[1023] ^= 0xFF;
    // Its first attempt gets the short reply and is refused; the second attempt gets a full one.
    ASSERT_EQ(run([&] { return mem_read(0, read.data(), 1024); }, out), 1);
    EXPECT_EQ(out, (Lines{"Returncode is 1", "Got an invalid reply", "Returncode is 1"}));
    // The flipped last byte could only have come from the retry's reply, not from data left over
    // from the first read.
    EXPECT_EQ(read[1023], uint8_t(flash[1023] ^ 0xFF));
    // Three requests in all: one for the first read and two for the second.
    EXPECT_EQ(sim.server.requests().size(), 3u);
}

// The one case that waits out real time-outs: the chunk goes out until its
// five attempts and 10 s are spent.
TEST_F(NetMemory, SilentControllerEndsTheBlock)
{
    sim.server.set_script([](const Bytes&, const std::optional<Bytes>& reply, int index) {
        std::vector<sim::Outgoing> out;
        // Only the first request is answered; every later request goes unanswered.
        if (index == 0)
            out.push_back({*reply});
        return out;
    });
    const Bytes data = random_bytes(3072, 7);
    Lines out;
    auto started = std::chrono::steady_clock::now();
    // A chunk that runs out of attempts makes mem_write return 0.
    EXPECT_EQ(run([&] { return mem_write(0, data.data(), 3072); }, out), 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto requests = sim.server.requests();
    ASSERT_GT(requests.size(), 6u); // the third chunk never goes
    // Every request after the first is the same second-chunk datagram sent again.
    for (size_t i = 2; i < requests.size(); ++i)
        EXPECT_EQ(requests[i], requests[1]);
    // The second chunk gets no return-code line; once its attempts are spent, the time-out line
    // follows its checksum line.
    EXPECT_EQ(out, (Lines{"CRC is " + hex(get_u32(requests[0].data() + 10)), "Returncode is 1",
                          "CRC is " + hex(get_u32(requests[1].data() + 10)),
                          "Timed out or something"}));
    // 9.5 s leaves some slack below the 10 s limit in the assertion.
    EXPECT_GE(seconds, 9.5);
}

// ---- The model's side -------------------------------------------------------

struct Model {
    // The controller is driven directly, without a socket, and put in bootloader mode before any
    // request.
    sim::Controller c;
    Lines log;
    Model()
    {
        c.mode = sim::Controller::Mode::bootloader;
        // The controller's log lines are kept so the tests can compare their exact wording.
        c.log = [this](const std::string& line) { log.push_back(line); };
    }
    bool send(const Bytes& request, Bytes& reply)
    {
        // False means the request was not accepted and reply is not checked. Refusals that carry a
        // return code still come back true, with a reply.
        return c.handle_datagram(request.data(), request.size(), reply);
    }
};

// Builds a write request in the client's layout. The checksum is computed last, once every other
// field is in place, and the offset 10 and width 4 of its own field are passed to block_checksum.
Bytes mw_request(uint32_t address, const Bytes& data)
{
    Bytes r(20 + data.size());
    put_text(r.data(), "ECUCOMMSMW");
    put_u32(r.data() + 14, address);
    put_u16(r.data() + 18, uint16_t(data.size()));
    std::copy(data.begin(), data.end(), r.begin() + 20);
    put_u32(r.data() + 10, block_checksum(r.data(), uint32_t(r.size()), 10, 4));
    return r;
}

TEST(SimMemory, RequestsWithAWrongChecksumAreNotAccepted)
{
    Model m;
    Bytes reply;
    const Bytes data = random_bytes(1024, 8);
    Bytes mw = mw_request(0x400, data);
    // One changed data bit breaks the checksum: the request is not accepted and staging stays at
    // zero.
    mw[20] ^= 1;
    EXPECT_FALSE(m.send(mw, reply));
    EXPECT_EQ(m.c.staging[0x400], 0);
    mw[20] ^= 1;
    ASSERT_TRUE(m.send(mw, reply));
    // A write reply is 22 bytes. Bytes 8..19 echo the request's and the return code is at 20.
    EXPECT_EQ(reply.size(), 22u);
    EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 20), Bytes(mw.begin() + 8, mw.begin() + 20));
    EXPECT_EQ(get_u16(reply.data() + 20), 1);

    // This is the burn request from the network test, except that byte 10 differs, so its checksum
    // does not hold.
    Bytes fl = {0x45, 0x43, 0x55, 0x43, 0x4F, 0x4D, 0x4D, 0x53,
                0x46, 0x4C, 0xEA, 0x89, 0xD0, 0x1C, 0x03, 0xFC};
    // Main flash stays erased at 0xFF when the request is refused.
    EXPECT_FALSE(m.send(fl, reply));
    EXPECT_EQ(m.c.main_flash[0x3400], 0xFF);
    // 0xEB is the byte the network test saw the client send, and with it the request is accepted.
    fl[10] = 0xEB;
    ASSERT_TRUE(m.send(fl, reply));
    EXPECT_EQ(Bytes(reply.begin() + 8, reply.end()), Bytes(fl.begin() + 8, fl.end()));
    // Bank 3 maps staging 0..0xFFF onto flash 0x3000..0x3FFF. The 1024 bytes written at 0x400
    // therefore appear at 0x3400, and the untouched staging below them shows up as zeros.
    EXPECT_EQ(Bytes(m.c.main_flash.begin() + 0x3400, m.c.main_flash.begin() + 0x3800), data);
    EXPECT_EQ(Bytes(m.c.main_flash.begin() + 0x3000, m.c.main_flash.begin() + 0x3400), Bytes(0x400, 0));

    // The rejection line starts with the request's stored checksum, formatted as 8 lowercase hex
    // digits. Only that prefix is compared.
    const std::string bad_mw = "MW rejected: checksum 0x" + [&] {
        char t[16];
        std::snprintf(t, sizeof t, "%08x", unsigned(get_u32(mw.data() + 10)));
        return std::string(t);
    }() + " expected 0x";
    // Four lines: a rejection and then an acceptance, for the write and then for the burn.
    ASSERT_EQ(m.log.size(), 4u);
    EXPECT_EQ(m.log[0].substr(0, bad_mw.size()), bad_mw);
    EXPECT_EQ(m.log[1], "MW 1024 bytes at 0x00000400");
    EXPECT_EQ(m.log[2], "FL rejected: checksum 0x1cd089ea expected 0x1cd089eb");
    EXPECT_EQ(m.log[3], "FL bank 3");
}

TEST(SimMemory, ReadRepliesAndRefusals)
{
    Model m;
    const Bytes flash = random_bytes(16, 9);
    std::copy(flash.begin(), flash.end(), m.c.main_flash.begin() + 0x7DFF0);
    // A read request of 16 bytes asks for the last 16 bytes of main flash, from 0x7DFF0 to
    // 0x7E000.
    Bytes mr(16);
    put_text(mr.data(), "ECUCOMMSMR");
    put_u32(mr.data() + 10, 0x7DFF0);
    put_u16(mr.data() + 14, 16);
    Bytes reply;
    ASSERT_TRUE(m.send(mr, reply));
    // A read reply is 22 bytes plus the data: 22 + 16 = 38. Bytes 8..15 echo the request, the
    // return code is at 16 and the data starts at 22.
    ASSERT_EQ(reply.size(), 38u);
    EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 16), Bytes(mr.begin() + 8, mr.end()));
    EXPECT_EQ(get_u16(reply.data() + 16), 1);
    EXPECT_EQ(Bytes(reply.begin() + 22, reply.end()), flash);
    // Past the end of the flash: refused with return code 0.
    put_u16(mr.data() + 14, 17);
    ASSERT_TRUE(m.send(mr, reply));
    EXPECT_NE(get_u16(reply.data() + 16), 1);
    // A staging write beyond the staging memory likewise.
    Bytes mw = mw_request(uint32_t(sim::kStagingSize - 4), Bytes(8, 1));
    ASSERT_TRUE(m.send(mw, reply));
    EXPECT_NE(get_u16(reply.data() + 20), 1);
    // The first log line is the accepted read; whatever the refusals logged is not checked.
    EXPECT_EQ(m.log[0], "MR 16 bytes at 0x0007dff0");
}

} // namespace
