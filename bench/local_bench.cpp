// The tool's local work next to what zlib does with the same bytes: HEX
// loading, the block checksum and section inflation.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <ctime>
#include <memory>
#include <cstdio>
#include <fcntl.h>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "bench_data.h"
#include "firmware/hex_load.h"
#include "package/section_unpack.h"

namespace {


constexpr size_t kChecksumBytes = 1024 * 1024;
// About the size of the HEX text of a whole flash.
constexpr size_t kInflatedImageBytes = 540000;

const std::vector<uint8_t>& full_image()
{
    static const std::vector<uint8_t> image = bench::firmware_bytes(kFlashImageSize, 1);
    return image;
}

const std::string& full_image_hex()
{
    static const std::string text = bench::intel_hex_text(full_image());
    return text;
}

// Processor time of this thread: a machine shared with other work
// preempts the benchmark, and wall time would count that too.
double thread_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The tool's routine and zlib's take turns on the same bytes in every
// iteration, so that both see the same machine load. The benchmark's own
// time is the tool's; zlib's figure and the ratio are counters.
template <class Tool, class Zlib>
void compare_with_zlib(benchmark::State& state, size_t bytes, Tool tool, Zlib zlib)
{
    double tool_seconds = 0;
    double zlib_seconds = 0;
    bool tool_first = true;
    for (auto _ : state) {
        double t = 0, z = 0;
        const auto run = [](auto& f) {
            const double start = thread_seconds();
            f();
            return thread_seconds() - start;
        };
        if (tool_first) {
            t = run(tool);
            z = run(zlib);
        } else {
            z = run(zlib);
            t = run(tool);
        }
        tool_first = !tool_first;
        tool_seconds += t;
        zlib_seconds += z;
        state.SetIterationTime(t);
    }
    const double total = double(bytes) * double(state.iterations());
    state.SetBytesProcessed(int64_t(total));
    state.counters["MB/s"] = total / tool_seconds / 1e6;
    state.counters["zlib_MB/s"] = total / zlib_seconds / 1e6;
    state.counters["time_vs_zlib"] = tool_seconds / zlib_seconds;
}

void BM_hex_load_text(benchmark::State& state)
{
    const std::string& text = full_image_hex();
    for (auto _ : state) {
        FlashLoad load;
        if (!hex_load(load, nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size()))
            state.SkipWithError("hex_load refused the text");
        benchmark::DoNotOptimize(load.flash_image.get());
    }
    state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
    state.counters["MB/s"] =
        benchmark::Counter(double(text.size()) / 1e6 * double(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_hex_load_text)->Unit(benchmark::kMillisecond);

// `armupgrade` reads its file through a text stream.
void BM_hex_load_file(benchmark::State& state)
{
    const std::string& text = full_image_hex();
    std::FILE* file = std::tmpfile();
    if (!file || std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
        state.SkipWithError("cannot write the temporary HEX file");
        return;
    }
    for (auto _ : state) {
        std::rewind(file);
        FlashLoad load;
        if (!hex_load(load, file, nullptr, 0))
            state.SkipWithError("hex_load refused the file");
        benchmark::DoNotOptimize(load.flash_image.get());
    }
    std::fclose(file);
    state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
    state.counters["MB/s"] =
        benchmark::Counter(double(text.size()) / 1e6 * double(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_hex_load_file)->Unit(benchmark::kMillisecond);

void BM_block_checksum(benchmark::State& state)
{
    const std::vector<uint8_t> block = bench::firmware_bytes(kChecksumBytes, 2);
    uint32_t sink = 0;
    compare_with_zlib(
        state, block.size(),
        [&] { sink ^= block_checksum(block.data(), uint32_t(block.size()), 10, 4); },
        [&] { sink ^= uint32_t(crc32(0, block.data(), uInt(block.size()))); });
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_block_checksum)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The write requests of a 32 KiB transfer: 1 KiB of data each behind the
// 20-byte header, the checksum field at offset 10, as the tool seals them.
// All 32 in one iteration: a clock reading costs about as much as one.
void BM_block_checksum_1k_requests(benchmark::State& state)
{
    constexpr size_t kRequest = 20 + 1024, kRequests = 32;
    const std::vector<uint8_t> requests = bench::firmware_bytes(kRequest * kRequests, 4);
    uint32_t sink = 0;
    compare_with_zlib(
        state, requests.size(),
        [&] {
            for (size_t i = 0; i < kRequests; ++i)
                sink ^= block_checksum(requests.data() + i * kRequest, kRequest, 10, 4);
        },
        [&] {
            for (size_t i = 0; i < kRequests; ++i)
                sink ^= uint32_t(crc32(0, requests.data() + i * kRequest, kRequest));
        });
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_block_checksum_1k_requests)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_section_unpack(benchmark::State& state)
{
    const std::string text = bench::intel_hex_text(bench::firmware_bytes(kInflatedImageBytes, 3));
    uLongf packed_size = compressBound(uLong(text.size()));
    std::vector<uint8_t> packed(packed_size);
    if (compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(text.data()),
                  uLong(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
        state.SkipWithError("compress2 failed");
        return;
    }
    packed.resize(packed_size);
    bool same = true;
    compare_with_zlib(
        state, text.size(),
        [&] {
            UnpackedSection section;
            same = section_unpack(packed.data(), packed.size(), section) == UnpackResult::done &&
                   section.length == text.size() && same;
            benchmark::DoNotOptimize(section.buffer.get());
        },
        // A buffer of its own each time, as the unpacker has: both pay for fresh memory.
        [&] {
            std::unique_ptr<uint8_t[]> plain(new uint8_t[text.size()]);
            uLongf length = uLongf(text.size());
            same = uncompress(plain.get(), &length, packed.data(), uLong(packed.size())) == Z_OK &&
                   length == text.size() && same;
            benchmark::DoNotOptimize(plain.get());
        });
    if (!same)
        state.SkipWithError("an inflation came out wrong");
    state.counters["text_bytes"] = double(text.size());
    state.counters["packed_bytes"] = double(packed.size());
}
BENCHMARK(BM_section_unpack)->UseManualTime()->Unit(benchmark::kMillisecond);

// Writes to a file descriptor; the report keeps the standard output that
// the tool's console lines are taken away from.
class FdBuf : public std::streambuf {
public:
    explicit FdBuf(int fd) : fd_(fd) {}

protected:
    int_type overflow(int_type c) override
    {
        if (c == traits_type::eof())
            return 0;
        const char byte = char(c);
        return write(fd_, &byte, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::streamsize done = 0;
        while (done < n) {
            const ssize_t w = write(fd_, s + done, size_t(n - done));
            if (w <= 0)
                break;
            done += w;
        }
        return done;
    }

private:
    int fd_;
};

} // namespace

int main(int argc, char** argv)
{
    // hex_load prints "Setting offset to ..." lines: they go to /dev/null,
    // the report to the real standard output and error.
    std::fflush(stdout);
    const int report_fd = dup(STDOUT_FILENO);
    const int error_fd = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (report_fd < 0 || error_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
        std::perror("zevirez-bench-local");
        return 1;
    }
    FdBuf report_buf(report_fd), error_buf(error_fd);
    std::ostream report(&report_buf), errors(&error_buf);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Colours only for a terminal: the report's descriptor is not standard output.
    benchmark::ConsoleReporter display(isatty(report_fd) ? benchmark::ConsoleReporter::OO_Defaults
                                                         : benchmark::ConsoleReporter::OO_Tabular);
    display.SetOutputStream(&report);
    display.SetErrorStream(&errors);
    benchmark::RunSpecifiedBenchmarks(&display);
    benchmark::Shutdown();
    return 0;
}
