// The configuration flash exchanges and byte transform, in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "controller.h"
#include "fpga/bit_reverse.h"
#include "link/link_state.h"
#include "memory/config_flash.h"
#include "tool_requests.h"

namespace {

using testing_support::epcs_request;

TEST(BitReverse, MirrorsTheBitOrder)
{
    const uint8_t cases[][2] = {{0x01, 0x80}, {0x12, 0x48}, {0xA0, 0x05}, {0x0F, 0xF0},
                                {0x00, 0x00}, {0xFF, 0xFF}, {0x02, 0x40}, {0xC4, 0x23}};
    for (const auto& c : cases)
        EXPECT_EQ(bit_reverse(c[0]), c[1]) << int(c[0]);
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(bit_reverse(bit_reverse(uint8_t(b))), b);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(bit_reverse(uint8_t(b)) >> i & 1, b >> (7 - i) & 1) << b << " bit " << i;
    }
}

// The whole-buffer form agrees byte for byte, in its sixteen-byte steps and
// in the bytes left over, at every start modulo 16, and touches nothing past
// the count.
TEST(BitReverse, WholeBufferAgreesWithEachByte)
{
    for (size_t start : {0u, 1u, 9u})
        for (size_t count : {0u, 1u, 7u, 15u, 16u, 17u, 256u, 263u}) {
            // Every byte value within the first 256.
            std::vector<uint8_t> bytes(start + count + 1);
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = uint8_t(i * 37 + 11);
            std::vector<uint8_t> expected = bytes;
            for (size_t i = start; i < start + count; ++i)
                expected[i] = bit_reverse(expected[i]);
            bit_reverse_bytes(bytes.data() + start, count);
            EXPECT_EQ(bytes, expected) << "from " << start << ", " << count;
        }
}

// A link whose socket could not be opened: every attempt fails with the
// bad-descriptor code, nothing crashes, and each exchange ends as an
// unanswered one.
TEST(EpcsExchange, WithoutSocketEveryAttemptFails)
{
    const std::string bad = "Was error " + std::to_string(EBADF) + "\n";
    struct Case {
        const char* name;
        bool (*run)();
        std::string attempt; // what one attempt prints
    };
    const Case cases[] = {
        {"erase", [] { return epcs_erase(0x1F0000); }, bad},
        {"write", [] { return epcs_write(0x8000, 32768); }, "Select returned -1\n" + bad},
        {"read",
         [] {
             static const uint8_t untouched = 0;
             std::span<const uint8_t> reply(&untouched, 1);
             bool ok = epcs_read(0x400, 1024, &reply);
             return ok || reply.data() != &untouched;
         },
         bad + bad},
    };
    for (const Case& c : cases) {
        link_reset();
        testing::internal::CaptureStdout();
        bool ok = c.run();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ok) << c.name;
        std::string expected;
        for (int i = 0; i < 5; ++i)
            expected += c.attempt;
        EXPECT_EQ(out, expected + "Timed out or something\n") << c.name;
    }
}

using Bytes = std::vector<uint8_t>;

struct SimFlash : testing::Test {
    sim::Controller model;
    std::vector<std::string> log;
    Bytes reply;

    SimFlash()
    {
        model.mode = sim::Controller::Mode::bootloader;
        model.log = [this](const std::string& line) { log.push_back(line); };
    }
    bool send(const Bytes& request)
    {
        reply.clear();
        return model.handle_datagram(request.data(), request.size(), reply);
    }
    // The reply echoes the request's bytes 8-17 after "ECUREPLY".
    void expect_echo(const Bytes& request)
    {
        ASSERT_GE(reply.size(), 18u);
        EXPECT_TRUE(has_text(reply.data(), "ECUREPLY"));
        EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 18),
                  Bytes(request.begin() + 8, request.begin() + 18));
    }
};

// Erasing takes the whole sector that holds the address, and nothing else.
TEST_F(SimFlash, EraseSetsTheSectorToFF)
{
    std::fill(model.epcs_flash.begin(), model.epcs_flash.end(), uint8_t(0));
    Bytes request = epcs_request("EPER", 0x012345, 0x55AA);
    ASSERT_TRUE(send(request));
    expect_echo(request);
    ASSERT_EQ(reply.size(), 20u);
    EXPECT_EQ(get_u16(reply.data() + 18), 1);
    for (size_t i = 0x00FFFF; i <= 0x020000; ++i)
        ASSERT_EQ(model.epcs_flash[i], (i >= 0x010000 && i < 0x020000) ? 0xFF : 0x00) << i;
    EXPECT_EQ(log, (std::vector<std::string>{"EPER sector 0x010000"}));
}

// Programming only clears bits: the staged bytes are AND-ed into the flash.
TEST_F(SimFlash, WriteProgramsTheStagedBytes)
{
    std::fill(model.epcs_flash.begin(), model.epcs_flash.end(), uint8_t(0xF0));
    std::fill(model.staging.begin(), model.staging.end(), uint8_t(0x3C));
    Bytes request = epcs_request("EPWD", 0x8000, 32768);
    ASSERT_TRUE(send(request));
    expect_echo(request);
    ASSERT_EQ(reply.size(), 22u);
    EXPECT_EQ(get_u16(reply.data() + 20), 1);
    EXPECT_EQ(model.epcs_flash[0x7FFF], 0xF0);
    EXPECT_EQ(model.epcs_flash[0x8000], 0x30);
    EXPECT_EQ(model.epcs_flash[0xFFFF], 0x30);
    EXPECT_EQ(model.epcs_flash[0x10000], 0xF0);
    EXPECT_EQ(log, (std::vector<std::string>{"EPWD 32768 bytes at 0x008000"}));
}

TEST_F(SimFlash, ReadAnswersWithTheBlock)
{
    for (size_t i = 0; i < model.epcs_flash.size(); ++i)
        model.epcs_flash[i] = uint8_t(i * 7 + (i >> 10));
    Bytes request = epcs_request("EPRD", 0x400, 1024);
    ASSERT_TRUE(send(request));
    ASSERT_EQ(reply.size(), 1044u);
    EXPECT_TRUE(has_text(reply.data(), "ECUREPLYEPRD"));
    EXPECT_EQ(get_u32(reply.data() + 12), 0x400u);
    EXPECT_EQ(Bytes(reply.begin() + 20, reply.end()),
              Bytes(model.epcs_flash.begin() + 0x400, model.epcs_flash.begin() + 0x800));
    EXPECT_EQ(log, (std::vector<std::string>{"EPRD 1024 bytes at 0x000400"}));
}

// Requests the model cannot carry out are answered with return code 0 and
// change nothing; a request of the wrong size gets no reply at all.
TEST_F(SimFlash, RefusedRequests)
{
    struct Case {
        Bytes request;
        size_t code_offset; // 0: no reply expected
    };
    Bytes short_erase = epcs_request("EPER", 0, 0x55AA);
    short_erase.pop_back();
    const Case cases[] = {
        {epcs_request("EPER", 0, 0x1234), 18},
        {epcs_request("EPER", 0x200000, 0x55AA), 18},
        {epcs_request("EPWD", 0x1F8000, 0xFFFF), 20},
        {epcs_request("EPWD", 0, 0), 20},
        {epcs_request("EPRD", 0x1FFC00, 1025), 18},
        {short_erase, 0},
    };
    for (const Case& c : cases) {
        const Bytes before = model.epcs_flash;
        log.clear();
        bool answered = send(c.request);
        EXPECT_EQ(answered, c.code_offset != 0) << log.at(0);
        if (answered) {
            expect_echo(c.request);
            ASSERT_GE(reply.size(), c.code_offset + 2);
            EXPECT_EQ(get_u16(reply.data() + c.code_offset), 0) << log.at(0);
        }
        EXPECT_TRUE(model.epcs_flash == before) << log.at(0);
        EXPECT_EQ(log.size(), 1u);
        EXPECT_TRUE(log.at(0).find("refused") != std::string::npos ||
                    log.at(0).find("rejected") != std::string::npos)
            << log.at(0);
    }
}

} // namespace
