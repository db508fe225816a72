/*
 * Serves the Controller as a simulated USB HID device. start picks the device's name and product
 * ID from the controller's mode, creates it, and starts a thread running serve, which polls the
 * device and the wake descriptor. Each output report goes to handle_output, whose replies,
 * possibly rewritten and delayed by the script, wait in pending_ until send_due sends them. A mode
 * change tears the device down and sets a re-creation time, and serve calls recreate once that
 * time passes, so the host sees an unplug and a new device. mutex_ guards the state shared with
 * set_script and current_name.
 */
#include "uhid_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// Application and bootloader modes appear under different product IDs, so the host can tell them
// apart.
constexpr uint16_t kApplicationProductId = 0x0001;
constexpr uint16_t kBootloaderProductId = 0x0002;

} // namespace

bool UhidServer::start(std::string& error)
{
    // Stable across the device's re-enumerations, as a USB port is.
    if (settings_.location.empty())
        settings_.location = "zevirez-sim-" + std::to_string(::getpid());
    if (!device_.open(error))
        return false;
    current_name_ = controller_.mode == Controller::Mode::bootloader ? settings_.bootloader_name
                                                                     : settings_.application_name;
    if (!device_.create(current_name_,
                        controller_.mode == Controller::Mode::bootloader ? kBootloaderProductId
                                                                         : kApplicationProductId,
                        settings_.location, error))
        return false;
    if (!serving_.start([this] { serve(); })) {
        error = "cannot make a pipe";
        return false;
    }
    return true;
}

void UhidServer::stop()
{
    serving_.stop();
    device_.destroy();
}

void UhidServer::set_script(Script script)
{
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::string UhidServer::current_name() const
{
    std::lock_guard lock(mutex_);
    return current_name_;
}

void UhidServer::serve()
{
    while (serving_.running()) {
        pollfd fds[2] = {{device_.fd(), POLLIN, 0}, {serving_.wake_fd(), POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, just tries again.
        if (poll(fds, 2, poll_timeout_ms()) < 0)
            continue;
        // A readable wake descriptor ends the loop.
        if (fds[1].revents & POLLIN)
            break;
        if (fds[0].revents & POLLIN) {
            const UhidEvent event = device_.read_event();
            if (event.kind == UhidEvent::Kind::output)
                handle_output(event.report);
        }
        // Runs after every wake-up, whether from a report or a time-out, so delayed replies and
        // the re-creation happen when poll_timeout_ms planned.
        send_due();
        if (recreate_pending_ && Clock::now() >= recreate_due_)
            recreate();
    }
}

void UhidServer::handle_output(const std::vector<uint8_t>& report)
{
    std::lock_guard lock(mutex_);
    // Reports arriving while the device is down are dropped.
    if (!device_.created())
        return;
    const Controller::Mode before = controller_.mode;
    // The model works on reports with the report-ID byte first, as the tool
    // sees them; uhid hands output reports over in that form already.
    std::vector<uint8_t> reply(kUsbReportSize + 1, 0);
    std::optional<std::vector<uint8_t>> model_reply;
    // The buffer is one byte longer than a report, for the ID byte the model puts first;
    // model_reply drops that byte, since input reports carry no ID.
    if (controller_.handle_report(report.data(), report.size(), reply))
        model_reply = std::vector<uint8_t>(reply.begin() + 1, reply.end());

    std::vector<Outgoing> out;
    // requests_ is the script's zero-based index and counts every report handled while the device
    // exists.
    if (script_)
        out = script_(report, model_reply, requests_);
    else if (model_reply)
        out.push_back({*model_reply});
    ++requests_;
    const Clock::time_point now = Clock::now();
    for (Outgoing& o : out)
        pending_.push_back({now + std::chrono::milliseconds(o.delay_ms), std::move(o.bytes)});

    // Example: a report that switches the controller to bootloader mode destroys the application
    // device here; after reenumerate_pause_ms, serve recreates it under the bootloader name and
    // product ID.
    if (controller_.mode != before) {
        // What is due now still reaches the host; anything later is lost
        // with the device.
        for (const Pending& p : pending_)
            if (p.due <= now)
                device_.send_input(p.report.data(), p.report.size());
        pending_.clear();
        device_.destroy();
        // Empty while the device is away, which current_name() reports.
        current_name_.clear();
        recreate_pending_ = true;
        recreate_due_ = now + std::chrono::milliseconds(settings_.reenumerate_pause_ms);
    }
}

void UhidServer::send_due()
{
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    // In the order they were queued among those due, as a wire would deliver them.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Pending& a, const Pending& b) { return a.due < b.due; });
    while (!pending_.empty() && pending_.front().due <= now) {
        device_.send_input(pending_.front().report.data(), pending_.front().report.size());
        pending_.erase(pending_.begin());
    }
}

int UhidServer::poll_timeout_ms() const
{
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> next;
    for (const Pending& p : pending_)
        if (!next || p.due < *next)
            next = p.due;
    if (recreate_pending_ && (!next || recreate_due_ < *next))
        next = recreate_due_;
    if (!next)
        return -1;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
    // duration_cast truncates, so one millisecond is added to avoid waking early: 2.4 ms gives 3,
    // and an overdue time gives 0, a poll that returns at once.
    return int(std::max<int64_t>(wait.count() + 1, 0));
}

bool UhidServer::recreate()
{
    std::lock_guard lock(mutex_);
    // Cleared first, so a failed create is reported once through on_error and not retried.
    recreate_pending_ = false;
    const bool bootloader = controller_.mode == Controller::Mode::bootloader;
    const std::string name = bootloader ? settings_.bootloader_name : settings_.application_name;
    std::string error;
    if (!device_.create(name, bootloader ? kBootloaderProductId : kApplicationProductId,
                        settings_.location, error)) {
        if (on_error)
            on_error(error);
        return false;
    }
    current_name_ = name;
    return true;
}

int serve_uhid(Controller& controller, const UhidSettings& settings, Script script,
               const sigset_t& stop_signals, const std::function<void(const std::string&)>& say,
               const std::function<void(const std::string&)>& complain)
{
    UhidServer server(controller, settings);
    server.set_script(std::move(script));
    server.on_error = complain;
    std::string error;
    if (!server.start(error)) {
        complain(error);
        return 1;
    }
    say("zevirez-sim: serving as USB device \"" + server.current_name() + "\" through " +
        settings.uhid_path);
    int signal_number = 0;
    // Blocks this thread until one of stop_signals arrives; sigwait takes them only while they are
    // blocked, and the serving thread keeps working meanwhile.
    sigwait(&stop_signals, &signal_number);
    server.stop();
    // Any signal other than SIGINT is reported as SIGTERM.
    say(std::string("zevirez-sim: stopped by ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
    return 0;
}

} // namespace sim
