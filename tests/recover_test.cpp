// `recover` end to end: a test build of the tool whose recovery server is a
// real local HTTPS server with a certificate made for this run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "hexgen.h"
#include "https_server.h"
#include "lines.h"
#include "package_builder.h"
#include "process.h"
#include "sim_fixture.h"

using namespace testing_support;

namespace {


const std::string kHost = ZEVIREZ_RECOVER_TEST_HOST;
constexpr int kPort = ZEVIREZ_RECOVER_TEST_PORT;
const std::string kBaseUrl = "https://" + kHost + ":" + std::to_string(kPort) + "/";

// A firmware that lives in bank 9 (0x10000-0x17FFF) only.
const Bytes kFirmware = {0xC0, 0xFF, 0xEE, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const Bytes kSection = zlib_compress(to_bytes(make_intel_hex({{0x10000, kFirmware}})));

bool programmed(const SimController& sim)
{
    return std::equal(kFirmware.begin(), kFirmware.end(), sim.model.main_flash.begin() + 0x10000);
}

// The lines of `recover` itself, after the bootloader start and without those
// of the programming.
Lines recover_lines(const std::string& out)
{
    Lines kept;
    for (const std::string& line : split_lines(out))
        if (line.starts_with("Received") || line.starts_with("Error") ||
            line == "Unsupported file format" || line == "File checksum error" || line == "Exiting")
            kept.push_back(line);
    return kept;
}

// The test build of the tool, or its Windows build (scripts/test-wine.sh).
std::string recover_tool()
{
    const char* windows = std::getenv("ZEVIREZ_TEST_RECOVER_TOOL");
    return windows != nullptr && *windows != '\0' ? windows : ZEVIREZ_RECOVER_TOOL_PATH;
}

// One recovery server with its files, trusted by the test build of the tool.
struct RecoverySite {
    TempDir dir;
    std::string root = dir.file("www");
    TestPki pki = make_test_pki(dir.path(), "site", kHost);

    RecoverySite() { std::filesystem::create_directory(root); }
    void trust(const std::string& ca_cert) const
    {
        std::filesystem::copy_file(ca_cert, ZEVIREZ_RECOVER_TEST_CA,
                                   std::filesystem::copy_options::overwrite_existing);
        if (recover_tool().ends_with(".exe"))
            trust_ca_in_windows(ca_cert);
    }
    void put(const std::string& name, const Bytes& bytes) const { write_file(root + "/" + name, bytes); }
    void redirect(const std::string& name, const std::string& to) const
    {
        write_file(root + "/" + name + ".redirect", to);
    }
};

RunResult run_recover(const std::string& target, const std::string& suffix)
{
    return run_tool_build(recover_tool(), {"recover", target, suffix});
}

TEST(Recover, DownloadsAndApplies)
{
    // A proxy that does not exist: the download goes direct whatever the environment says.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(name, "http://127.0.0.1:9", 1);
    RecoverySite site;
    site.trust(site.pki.ca_cert);
    const Bytes package = make_package({{"micr", kSection}});
    site.put("recover42", package);
    // Padded by a skipped section to exactly two download steps.
    const size_t pad = 32768 - package.size() - 8 - 11; // stored zlib: 11 bytes of framing
    const Bytes padded = make_package({{"micr", kSection}, {"zzzz", zlib_compress(Bytes(pad, 7), 0)}});
    ASSERT_EQ(padded.size(), 32768u);
    site.put("recover-steps", padded);
    site.redirect("recover-moved", kBaseUrl + "recover42");
    HttpsServer server(kHost, kPort, site.root, site.pki.leaf_cert, site.pki.leaf_key);

    struct Case {
        std::string suffix;
        size_t received;
        std::string path; // where the package was finally fetched
    };
    const Case cases[] = {
        {"42", package.size(), "/recover42"},
        {"-steps", 32768, "/recover-steps"},
        {"-moved", package.size(), "/recover42"},
    };
    for (const Case& c : cases) {
        SimController sim;
        const size_t before = server.requests().size();
        RunResult r = run_recover(sim.address, c.suffix);
        EXPECT_EQ(r.status, 0) << c.suffix << "\n" << r.out;
        EXPECT_EQ(recover_lines(r.out),
                  (Lines{"Received " + std::to_string(c.received) + " bytes", "Exiting"}))
            << c.suffix;
        EXPECT_TRUE(programmed(sim)) << c.suffix;
        const std::vector<HttpRequest> requests = server.requests();
        ASSERT_GT(requests.size(), before) << c.suffix;
        EXPECT_EQ(requests[before].path, "/recover" + c.suffix);
        EXPECT_EQ(requests.back().path, c.path);
        EXPECT_EQ(requests.back().user_agent, "zevirez");
        EXPECT_EQ(requests.back().pragma, "no-cache");
    }
}

// A bank whose read-back gives up is programmed but never called verified:
// the run fails after it.
TEST(Recover, BankNotReadBackFailsTheRun)
{
    RecoverySite site;
    site.trust(site.pki.ca_cert);
    site.put("recover42", make_package({{"micr", kSection}}));
    HttpsServer server(kHost, kPort, site.root, site.pki.leaf_cert, site.pki.leaf_key);
    SimController sim;
    sim.server.set_script([](const Bytes& request, const std::optional<Bytes>& reply, int) {
        Bytes answer = reply.value_or(Bytes{});
        if (request.size() == 16 && has_text(request.data(), "ECUCOMMSMR"))
            answer.resize(22); // the header without the data
        return std::vector<sim::Outgoing>{{answer}};
    });
    RunResult r = run_recover(sim.address, "42");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(programmed(sim));
    const Lines lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"Banks not verified: 1", "Error applying uprade, return code 1"}));
}

// The download and its checks come before the bootloader start: a failed
// read or a refused package sends nothing. A package without a section to
// apply starts the bootloader and programs nothing, with a note.
TEST(Recover, FailedReadsAndRefusedPackages)
{
    RecoverySite site;
    site.trust(site.pki.ca_cert);
    const Bytes slave_only = make_package({{"slav", kSection}});
    site.put("recover-slave", slave_only);
    site.put("recover-garbage", to_bytes("<html>not a package</html>"));
    Bytes bad_sum = make_package({{"micr", kSection}});
    bad_sum[20] ^= 1;
    site.put("recover-badsum", bad_sum);
    site.redirect("recover-plain", "http://" + kHost + ":" + std::to_string(kPort + 1) + "/recover42");
    site.put("recover-big", {});
    std::filesystem::resize_file(site.root + "/recover-big", 64u * 1024 * 1024 + 1);
    site.put("recover42", make_package({{"micr", kSection}}));
    HttpsServer server(kHost, kPort, site.root, site.pki.leaf_cert, site.pki.leaf_key);
    HttpsServer plain(kHost, kPort + 1, site.root, "", "", true);

    struct Case {
        std::string suffix;
        Lines lines;
        int status;
        std::string reason = ""; // in the hint of a failed download
        bool contacted = false;
    };
    const Lines read_error = {"Error reading source"};
    const Case cases[] = {
        {"-slave", {"Received " + std::to_string(slave_only.size()) + " bytes", "Exiting"}, 0, "",
         true},
        {"-missing", read_error, 255, "404"},
        {"-plain", read_error, 255},
        {"-big", read_error, 255},
        {"-big?stream", read_error, 255}, // no Content-Length: refused while reading
        {"-garbage", {"Received 26 bytes", "Unsupported file format"}, 1},
        {"-badsum", {"Received " + std::to_string(bad_sum.size()) + " bytes", "File checksum error"}, 1},
    };
    for (const Case& c : cases) {
        SimController sim;
        RunResult r = run_recover(sim.address, c.suffix);
        EXPECT_EQ(r.status, c.status) << c.suffix << "\n" << r.out;
        EXPECT_EQ(recover_lines(r.out), c.lines) << c.suffix;
        // A failed download names the address and the reason.
        const std::string hint = "Hint: the download of https://" + kHost + ":" +
                                 std::to_string(kPort) + "/recover" + c.suffix + " failed: ";
        const size_t at = r.err.find(hint);
        EXPECT_EQ(at != std::string::npos, c.lines == read_error) << c.suffix << "\n" << r.err;
        if (at != std::string::npos) {
            const std::string reason = r.err.substr(at + hint.size());
            EXPECT_GT(reason.size(), 1u) << c.suffix;
            EXPECT_NE(reason.find(c.reason), std::string::npos) << c.suffix << ": " << reason;
        }
        EXPECT_FALSE(programmed(sim)) << c.suffix;
        EXPECT_EQ(sim.server.requests().size(), c.contacted ? 1u : 0u) << c.suffix; // the start alone
        EXPECT_EQ(sim.model.mode == sim::Controller::Mode::bootloader, c.contacted) << c.suffix;
        EXPECT_EQ(r.err.find("nothing was programmed") != std::string::npos, c.contacted)
            << c.suffix << "\n" << r.err;
    }
    // wine's WinINet follows the redirect to plain HTTP that Windows refuses;
    // the Windows build then refuses what came back over it.
    if (!recover_tool().ends_with(".exe")) {
        EXPECT_TRUE(plain.requests().empty());
    }
}

TEST(Recover, RefusesAServerItCannotVerify)
{
    RecoverySite site;
    site.put("recover42", make_package({{"micr", kSection}}));
    const TestPki other = make_test_pki(site.dir.path(), "other", kHost);
    const TestPki wrong_address = make_test_pki(site.dir.path(), "wrong", "127.0.0.2");
    struct Case {
        const char* name;
        const TestPki& server;
        const std::string& trusted_ca;
    };
    const Case cases[] = {
        {"signed by another CA", other, site.pki.ca_cert},
        {"made for another address", wrong_address, wrong_address.ca_cert},
    };
    for (const Case& c : cases) {
        site.trust(c.trusted_ca);
        HttpsServer server(kHost, kPort, site.root, c.server.leaf_cert, c.server.leaf_key);
        SimController sim;
        RunResult r = run_recover(sim.address, "42");
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(recover_lines(r.out), Lines{"Error reading source"}) << c.name;
        EXPECT_FALSE(programmed(sim)) << c.name;
        EXPECT_TRUE(sim.server.requests().empty()) << c.name;
        EXPECT_TRUE(server.requests().empty()) << c.name;
    }
}

// The address is at most 2,048 characters; a longer one is refused before the controller is touched.
TEST(Recover, AddressLengthLimit)
{
    RecoverySite site;
    site.trust(site.pki.ca_cert);
    HttpsServer server(kHost, kPort, site.root, site.pki.leaf_cert, site.pki.leaf_key);
    const size_t fits = 2048 - kBaseUrl.size() - std::string("recover").size();
    for (size_t length : {fits, fits + 1}) {
        SimController sim;
        const size_t before = server.requests().size();
        RunResult r = run_recover(sim.address, std::string(length, 'a'));
        EXPECT_EQ(r.status, 255) << length;
        EXPECT_EQ(split_lines(r.out).back(), "Error reading source") << length;
        const bool sent = length == fits;
        EXPECT_TRUE(sim.server.requests().empty()) << length;
        EXPECT_EQ(server.requests().size(), before + (sent ? 1u : 0u)) << length;
    }
}

} // namespace
