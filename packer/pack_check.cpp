// A micr or slav section is refused here when the tool's own HEX loader would
// refuse it, which the tool would find out only after starting the bootloader.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "firmware/hex_load.h"
#include "firmware/hex_records.h"
#include "pack.h"
#include "pack_platform.h"

namespace {

constexpr const char kIncomplete[] = "Incomplete program file";

// The loader's messages go to standard output, where the packer's own lines
// go: they are written to a scratch file instead while it runs.
class LoaderMessages {
public:
    LoaderMessages() : scratch_(scratch_file())
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        if (scratch_ && saved_ >= 0)
            dup2(fileno(scratch_), STDOUT_FILENO);
    }
    ~LoaderMessages()
    {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
        if (scratch_)
            std::fclose(scratch_);
    }
    LoaderMessages(const LoaderMessages&) = delete;
    LoaderMessages& operator=(const LoaderMessages&) = delete;

    // Loads `length` bytes of `text`: true when the loader takes them; else
    // `messages` gets what it printed, less its progress lines.
    bool load(const unsigned char* text, size_t length, std::string& messages)
    {
        std::fflush(stdout);
        lseek(STDOUT_FILENO, 0, SEEK_SET);
        if (ftruncate(STDOUT_FILENO, 0) != 0)
            return false;
        FlashLoad flash;
        const bool taken = hex_load(flash, nullptr, text, length);
        std::fflush(stdout);
        messages.clear();
        std::rewind(scratch_);
        char line[512];
        while (std::fgets(line, sizeof line, scratch_))
            if (std::string(line).rfind("Setting offset to ", 0) != 0)
                messages += line;
        return taken;
    }

    bool usable() const { return scratch_ && saved_ >= 0; }

private:
    std::FILE* scratch_;
    int saved_ = -1;
};

// The loader's lines as one: "Incomplete program file; Last return value -3".
std::string one_line(std::string messages)
{
    while (!messages.empty() && messages.back() == '\n')
        messages.pop_back();
    for (size_t at; (at = messages.find('\n')) != std::string::npos;)
        messages.replace(at, 1, "; ");
    return messages;
}

size_t line_of(const unsigned char* text, const unsigned char* at)
{
    return size_t(std::count(text, at, '\n')) + 1;
}

} // namespace

std::string hex_refusal(const std::vector<unsigned char>& text)
{
    LoaderMessages loader;
    if (!loader.usable())
        return "cannot check it (no scratch file for the HEX loader's messages)";
    std::string messages;
    if (loader.load(text.data(), text.size(), messages))
        return "";
    const std::string reason = one_line(messages);
    const unsigned char* begin = text.data();

    if (messages.find(kIncomplete) != std::string::npos) {
        // Reading stopped before an end-of-file record: at the first line
        // that is not a record.
        HexCursor cursor{begin, begin + text.size()};
        HexRecord record;
        const unsigned char* line_start = cursor.next;
        int result;
        while ((result = hex_read_record_text(&record, &cursor)) == 0)
            line_start = cursor.next;
        if (line_start == begin + text.size())
            return "no end-of-file record before the end of the file (" + reason + ")";
        // The reader also takes a NUL for an empty line's end: binary input.
        const bool empty = result == -5 && (line_start[0] == '\n' || line_start[0] == '\r');
        const char* what = empty ? "an empty line before the end-of-file record" : "not a valid record";
        return "line " + std::to_string(line_of(begin, line_start)) + ": " + what + " (" +
               reason + ")";
    }

    if (messages.find("HEX file holds no data") != std::string::npos)
        return "no data record (" + reason + ")";

    // Any other refusal comes from one record, and the loader refuses every
    // prefix of the text that holds that record's line the same way, and
    // none that ends before it: the first such prefix ends with the line.
    std::vector<size_t> line_ends;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n')
            line_ends.push_back(i + 1);
    if (line_ends.empty() || line_ends.back() != text.size())
        line_ends.push_back(text.size());
    size_t low = 0, high = line_ends.size() - 1; // the answer lies in [low, high]
    std::string prefix_messages;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        const bool refused_there =
            !loader.load(begin, line_ends[middle], prefix_messages) &&
            prefix_messages.find(kIncomplete) == std::string::npos;
        if (refused_there)
            high = middle;
        else
            low = middle + 1;
    }
    return "line " + std::to_string(low + 1) + ": " + reason;
}
