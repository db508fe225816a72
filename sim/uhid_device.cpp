/*
 * Wraps the Linux uhid interface. open gets the character device non-blocking, and create sends
 * one UHID_CREATE2 event that carries the report descriptor. After that, send_input delivers input
 * reports, and read_event turns each kernel event into a UhidEvent, answering report requests
 * itself. Every request to the kernel is one whole uhid_event written by write_event. created_
 * records whether a device exists, so destroy does nothing twice and the destructor can call it
 * before closing the descriptor.
 */
#include "uhid_device.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// pid.codes' vendor ID, whose low product IDs are set aside for testing.
constexpr uint16_t kVendorId = 0x1209;

} // namespace

const std::vector<uint8_t>& usb_report_descriptor()
{
    // Built once, on first call; with no report-ID item, each report is just its 64 data bytes.
    static const std::vector<uint8_t> descriptor = {
        0x06, 0x00, 0xFF, // usage page 0xFF00 (vendor-defined)
        0x09, 0x01,       // usage 1
        0xA1, 0x01,       // collection (application)
        0x09, 0x02,       //   usage 2
        0x15, 0x00,       //   logical minimum 0
        0x26, 0xFF, 0x00, //   logical maximum 255
        0x75, 0x08,       //   report size 8 bits
        0x95, 0x40,       //   report count 64
        0x81, 0x02,       //   input (data, variable, absolute)
        0x09, 0x03,       //   usage 3
        0x15, 0x00,       //   logical minimum 0
        0x26, 0xFF, 0x00, //   logical maximum 255
        0x75, 0x08,       //   report size 8 bits
        0x95, 0x40,       //   report count 64
        0x91, 0x02,       //   output (data, variable, absolute)
        0xC0,             // end collection
    };
    return descriptor;
}

UhidDevice::~UhidDevice()
{
    destroy();
    if (fd_ >= 0)
        ::close(fd_);
}

bool UhidDevice::open(std::string& error)
{
    // O_NONBLOCK lets read_event return none instead of blocking when no event waits.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ >= 0)
        return true;
    if (errno == ENOENT)
        error = path_ + " is missing: load the uhid kernel module (modprobe uhid) to simulate USB";
    else
        error = "cannot open " + path_ + ": " + std::strerror(errno);
    return false;
}

bool UhidDevice::create(const std::string& name, uint16_t product_id, const std::string& location,
                        std::string& error)
{
    uhid_event event{};
    event.type = UHID_CREATE2;
    uhid_create2_req& request = event.u.create2;
    // Copying at most size - 1 bytes into the zeroed event keeps name and phys terminated; longer
    // strings are cut.
    std::strncpy(reinterpret_cast<char*>(request.name), name.c_str(), sizeof request.name - 1);
    std::strncpy(reinterpret_cast<char*>(request.phys), location.c_str(), sizeof request.phys - 1);
    const std::vector<uint8_t>& descriptor = usb_report_descriptor();
    // The descriptor's fixed length fits rd_data; rd_size records it.
    std::memcpy(request.rd_data, descriptor.data(), descriptor.size());
    request.rd_size = uint16_t(descriptor.size());
    request.bus = BUS_USB;
    request.vendor = kVendorId;
    request.product = product_id;
    request.version = 0x0100;
    if (!write_event(event)) {
        error = "cannot create the USB device " + name + ": " + std::strerror(errno);
        return false;
    }
    created_ = true;
    return true;
}

void UhidDevice::destroy()
{
    if (!created_)
        return;
    uhid_event event{};
    event.type = UHID_DESTROY;
    write_event(event);
    // Cleared whether or not the destroy event was written.
    created_ = false;
}

bool UhidDevice::send_input(const uint8_t* report, size_t length)
{
    uhid_event event{};
    event.type = UHID_INPUT2;
    // Checked before copying: a report longer than the event's data array is refused, not cut.
    if (length > sizeof event.u.input2.data)
        return false;
    event.u.input2.size = uint16_t(length);
    std::memcpy(event.u.input2.data, report, length);
    return write_event(event);
}

UhidEvent UhidDevice::read_event()
{
    uhid_event event{};
    const ssize_t got = ::read(fd_, &event, sizeof event);
    UhidEvent result;
    // A failed read, including EAGAIN on this non-blocking descriptor, or one too short to hold
    // the type field, gives Kind::none.
    if (got < ssize_t(sizeof event.type))
        return result;
    switch (event.type) {
    case UHID_OUTPUT:
        if (event.u.output.rtype == UHID_OUTPUT_REPORT) {
            // Clamped so that a size field larger than the data array cannot make the copy read
            // past the event.
            const size_t size = std::min<size_t>(event.u.output.size, sizeof event.u.output.data);
            result.kind = UhidEvent::Kind::output;
            result.report.assign(event.u.output.data, event.u.output.data + size);
        } else {
            result.kind = UhidEvent::Kind::other;
        }
        break;
    case UHID_OPEN:
        result.kind = UhidEvent::Kind::opened;
        break;
    case UHID_CLOSE:
        result.kind = UhidEvent::Kind::closed;
        break;
    case UHID_GET_REPORT: {
        // The device has no feature reports; refusing at once keeps a caller
        // of the feature-report ioctl from waiting for the kernel's time-out.
        uhid_event reply{};
        reply.type = UHID_GET_REPORT_REPLY;
        // The reply carries the request's id so the kernel can match it to the waiting request;
        // EIO reports the refusal.
        reply.u.get_report_reply.id = event.u.get_report.id;
        reply.u.get_report_reply.err = EIO;
        write_event(reply);
        result.kind = UhidEvent::Kind::other;
        break;
    }
    case UHID_SET_REPORT: {
        // Set-report requests are refused in the same way, for the same reason.
        uhid_event reply{};
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = event.u.set_report.id;
        reply.u.set_report_reply.err = EIO;
        write_event(reply);
        result.kind = UhidEvent::Kind::other;
        break;
    }
    default:
        result.kind = UhidEvent::Kind::other;
        break;
    }
    return result;
}

bool UhidDevice::write_event(const uhid_event& event)
{
    for (;;) {
        const ssize_t put = ::write(fd_, &event, sizeof event);
        // uhid takes events only whole, so anything short of the full size fails; only EINTR is
        // retried.
        if (put == ssize_t(sizeof event))
            return true;
        if (put < 0 && errno == EINTR)
            continue;
        return false;
    }
}

} // namespace sim
