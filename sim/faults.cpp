#include "faults.h"

#include <memory>
#include <mutex>
#include <optional>
#include <random>

namespace sim {

namespace {

struct FaultState {
    FaultSettings settings;
    FaultNote note;
    std::mt19937_64 random; // its output sequence is fixed by the standard: seeds repeat anywhere
    // Dice of their own, so that late replies leave the other faults of a seed as they were.
    std::mt19937_64 late_random;
    std::optional<std::vector<uint8_t>> held;
    std::mutex mutex;

    double chance() { return double(random() >> 11) * 0x1.0p-53; }

    void tell(const std::string& text) const
    {
        if (note)
            note(text);
    }

    std::vector<Outgoing> next(const std::vector<uint8_t>& model_reply);
};

std::vector<Outgoing> FaultState::next(const std::vector<uint8_t>& model_reply)
{
    // The same number of draws for every reply, so that one kind of fault
    // does not shift the dice of the others.
    const double drop_draw = chance(), corrupt_draw = chance(), duplicate_draw = chance(),
                 reorder_draw = chance();
    const uint64_t where = random(), mask = random();
    uint64_t delay_draws[3];
    for (uint64_t& draw : delay_draws)
        draw = random();
    const bool late = double(late_random() >> 11) * 0x1.0p-53 < settings.late;

    // A plain vector and a flag: GCC 12 at -O3 warns falsely on a moved-from optional vector.
    const bool has_earlier = held.has_value();
    std::vector<uint8_t> earlier;
    if (has_earlier)
        earlier = std::move(*held);
    held.reset();
    std::vector<std::vector<uint8_t>> sent;
    size_t copy = 0; // where the copy of a doubled reply stands in `sent`
    if (drop_draw < settings.drop) {
        tell("reply dropped");
    } else {
        std::vector<uint8_t> reply = model_reply;
        if (corrupt_draw < settings.corrupt && !reply.empty()) {
            const size_t at = size_t(where % reply.size());
            reply[at] ^= uint8_t(1 + mask % 255);
            tell("byte " + std::to_string(at) + " of the reply changed");
        }
        if (!has_earlier && reorder_draw < settings.reorder) {
            held = std::move(reply);
            tell("reply held back");
        } else {
            sent.push_back(reply);
            if (duplicate_draw < settings.duplicate) {
                copy = sent.size();
                sent.push_back(reply);
                tell("reply sent twice");
            }
        }
    }
    if (has_earlier) {
        sent.push_back(std::move(earlier));
        tell("held-back reply sent after it");
    }

    std::vector<Outgoing> out;
    for (size_t i = 0; i < sent.size(); ++i) {
        Outgoing datagram{std::move(sent[i])};
        if (settings.delay_ms > 0) {
            datagram.delay_ms = int(delay_draws[i] % uint64_t(settings.delay_ms + 1));
            if (datagram.delay_ms > 0)
                tell("sent " + std::to_string(datagram.delay_ms) + " ms late");
        }
        if (copy > 0 && i == copy)
            datagram.delay_ms += settings.copy_after_ms;
        if (late && i == 0 && settings.late_by_ms > 0) {
            datagram.delay_ms += settings.late_by_ms;
            tell("sent " + std::to_string(settings.late_by_ms) + " ms late");
        }
        out.push_back(std::move(datagram));
    }
    return out;
}

} // namespace

bool FaultSettings::any() const
{
    return drop > 0 || duplicate > 0 || reorder > 0 || corrupt > 0 || delay_ms > 0 ||
           (late > 0 && late_by_ms > 0);
}

Script fault_script(const FaultSettings& settings, FaultNote note)
{
    auto state = std::make_shared<FaultState>();
    state->settings = settings;
    state->note = std::move(note);
    state->random.seed(settings.seed);
    state->late_random.seed(~settings.seed);
    return [state](const std::vector<uint8_t>&,
                   const std::optional<std::vector<uint8_t>>& model_reply, int) -> std::vector<Outgoing> {
        if (!model_reply)
            return {};
        std::lock_guard lock(state->mutex);
        return state->next(*model_reply);
    };
}

} // namespace sim
