/*
 * Reads back the output reports the tool sent on the simulated bus, and builds report scripts that
 * answer as the model does except where a test's callback steps in. A command is recognised by its
 * letters from byte 1 on. Scripts count the earlier reports of the same kind, so a callback can
 * act on, say, only the second write.
 */
#include "usb_script.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "base/bytes.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

bool is(const Bytes& report, const char* letters)
{
    // A report of three bytes or fewer never matches, so has_text never reads an empty report or
    // one holding only byte 0.
    return report.size() > 3 && has_text(report.data() + 1, letters);
}

std::vector<Bytes> reports_of(const SimUsb& usb, const char* letters)
{
    std::vector<Bytes> found;
    for (const Bytes& r : usb.bus.reports())
        if (is(r, letters))
            found.push_back(r);
    return found;
}

sim::ReportScript answer_except(Change change)
{
    // Every copy of the returned callable shares this map, so the counts carry over from report to
    // report.
    auto seen = std::make_shared<std::map<std::string, int>>();
    return [=](const Bytes& report, const std::optional<Bytes>& reply, int) {
        // "SL" commands have a third letter; the others carry their address from byte 3.
        const size_t letters = is(report, "SL") ? 3 : 2;
        const size_t end = std::min(1 + letters, report.size());
        const std::string kind(report.begin() + 1, report.begin() + long(end));
        const int before = (*seen)[kind]++;
        sim::ReportResponse response;
        // With no model reply, change is never consulted and the response stays empty.
        if (reply) {
            if (auto changed = change(report, *reply, before))
                return *changed;
            response.inputs.push_back(*reply);
        }
        return response;
    };
}

sim::ReportResponse with_byte(Bytes reply, size_t offset, uint8_t value)
{
    reply[offset] = value;
    sim::ReportResponse response;
    response.inputs.push_back(reply);
    return response;
}

} // namespace testing_support
