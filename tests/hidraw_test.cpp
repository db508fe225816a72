// The Linux HID platform layer: report descriptors, the sysfs view of hidraw
// nodes (a tree of plain files here), and report transfer on a device node
// (a FIFO here).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "link/hid_descriptor.h"
#include "link/hid_platform_hidraw.h"
#include "process.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// A vendor-defined interface of 64-byte reports without report IDs.
const Bytes kVendor64 = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF,
                         0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x95, 0x40,
                         0x09, 0x01, 0x91, 0x02, 0xC0};

// Vendor-defined with report IDs: inputs of 32 and 63 bytes, an output of 8,
// a feature of 4.
const Bytes kVendorWithIds = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x85, 0x01,
                              0x95, 0x20, 0x09, 0x01, 0x81, 0x02, 0x85, 0x02, 0x95, 0x3F, 0x09,
                              0x01, 0x81, 0x02, 0x85, 0x03, 0x95, 0x08, 0x09, 0x01, 0x91, 0x02,
                              0x85, 0x04, 0x95, 0x04, 0x09, 0x01, 0xB1, 0x02, 0xC0};

// The boot keyboard: modifiers, a reserved byte and six key codes in; five LED
// bits and three of padding out.
const Bytes kKeyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,
                         0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01,
                         0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01,
                         0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
                         0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65,
                         0x81, 0x00, 0xC0};

struct ParseCase {
    const char* what;
    Bytes descriptor;
    uint16_t page, usage;
    bool ids;
    int input, output, feature;
};

TEST(HidDescriptor, TopLevelUsageAndReportLengths)
{
    const ParseCase cases[] = {
        {"vendor, 64-byte reports", kVendor64, 0xFF00, 1, false, 65, 65, 0},
        {"vendor with report IDs", kVendorWithIds, 0xFF00, 1, true, 64, 9, 5},
        {"keyboard", kKeyboard, 0x0001, 6, false, 9, 2, 0},
        // A 4-byte usage carries its own page; a long item is stepped over;
        // globals pushed inside are restored by the pop.
        {"extended usage, long item, push and pop",
         {0x0B, 0x01, 0x00, 0x00, 0xFF, 0xFE, 0x02, 0x10, 0xAA, 0xBB, 0xA1, 0x01, 0x75, 0x08,
          0x95, 0x03, 0xA4, 0x95, 0x40, 0x81, 0x02, 0xB4, 0x91, 0x02, 0xC0},
         0xFF00, 1, false, 65, 4, 0},
        // Only the first top-level collection names the interface; all reports count.
        {"two top-level collections",
         {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00, 0xC0,
          0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x75, 0x08, 0x95, 0x07, 0x81, 0x02,
          0xC0},
         0x000C, 1, true, 8, 0, 0},
    };
    for (const ParseCase& c : cases) {
        HidDescriptorSummary s;
        ASSERT_TRUE(hid_descriptor_parse(c.descriptor.data(), c.descriptor.size(), &s)) << c.what;
        EXPECT_EQ(s.usage_page, c.page) << c.what;
        EXPECT_EQ(s.usage, c.usage) << c.what;
        EXPECT_EQ(s.uses_report_ids, c.ids) << c.what;
        EXPECT_EQ(s.input_length, c.input) << c.what;
        EXPECT_EQ(s.output_length, c.output) << c.what;
        EXPECT_EQ(s.feature_length, c.feature) << c.what;
    }
}

TEST(HidDescriptor, RefusesMalformedDescriptors)
{
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"item data cut off", {0x06, 0x00}},
        {"long item cut off", {0xA1, 0x01, 0xC0, 0xFE, 0x05, 0x10, 0x00}},
        {"no collection", {0x06, 0x00, 0xFF, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}},
        {"end without collection", {0xC0, 0xA1, 0x01, 0xC0}},
        {"collection left open", {0x09, 0x01, 0xA1, 0x01, 0xA1, 0x00, 0xC0}},
        {"pop without push", {0xB4, 0xA1, 0x01, 0xC0}},
        {"report ID 0", {0xA1, 0x01, 0x85, 0x00, 0xC0}},
        {"report beyond 16-bit lengths",
         {0xA1, 0x01, 0x75, 0x08, 0x97, 0x00, 0x00, 0x01, 0x00, 0x81, 0x02, 0xC0}},
    };
    for (const auto& [what, descriptor] : cases) {
        HidDescriptorSummary s;
        EXPECT_FALSE(hid_descriptor_parse(descriptor.data(), descriptor.size(), &s)) << what;
    }
    // Nine pushes overflow the global stack.
    const Bytes deep = {0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA1, 0x01, 0xC0};
    HidDescriptorSummary s;
    EXPECT_FALSE(hid_descriptor_parse(deep.data(), deep.size(), &s));
}

// A sysfs class directory and a device directory built from plain files.
struct FakeTree {
    TempDir dir;
    HidrawRoots roots{dir.file("sys/class/hidraw"), dir.file("dev")};

    FakeTree()
    {
        fs::create_directories(roots.sys_class);
        fs::create_directories(roots.dev);
    }

    // hidraw<node> belonging to a HID device on `bus` (3 USB, 5 Bluetooth)
    // inside USB interface and device directories; `product` is the USB
    // device's product attribute, written when not empty. `phys` is the HID
    // core's HID_PHYS; by default that of a USB port numbered like the node.
    void add(int node, const Bytes& descriptor, unsigned bus, const std::string& hid_name,
             const std::string& product, std::string phys = {})
    {
        if (phys.empty())
            phys = "usb-0000:00:14.0-" + std::to_string(node) + "/input0";
        const fs::path usb_device = dir.file("sys/devices/usb1/1-" + std::to_string(node));
        const std::string hid_name_dir = "000" + std::to_string(bus) + ":1234:5678." + std::to_string(node);
        const fs::path hid_device = usb_device / "1-1:1.0" / hid_name_dir;
        fs::create_directories(hid_device);
        write_file(hid_device / "report_descriptor", descriptor);
        char id[64];
        std::snprintf(id, sizeof id, "HID_ID=%04X:00001234:00005678\n", bus);
        write_file(hid_device / "uevent", "DRIVER=hid-generic\n" + std::string(id) + "HID_NAME=" +
                                              hid_name + "\nHID_PHYS=" + phys + "\n");
        // Above a Bluetooth device this names the adapter, never the device.
        if (!product.empty())
            write_file(usb_device / "product", product + "\n");
        const fs::path node_dir = fs::path(roots.sys_class) / ("hidraw" + std::to_string(node));
        fs::create_directories(node_dir);
        fs::create_directory_symlink(hid_device, node_dir / "device");
    }

    static void write_file(const fs::path& path, const Bytes& bytes)
    {
        testing_support::write_file(path.string(), bytes);
    }
    static void write_file(const fs::path& path, const std::string& text)
    {
        testing_support::write_file(path.string(), text);
    }
};

TEST(Hidraw, ListsNodesInNumericOrderWithTheirReports)
{
    FakeTree tree;
    tree.add(10, kVendorWithIds, 3, "Maker Other", "Other", "uhid-made"); // no USB port path
    tree.add(2, kKeyboard, 3, "Maker Keyboard", "Keyboard K1", "usb-0000:00:14.0-2/input1");
    tree.add(0, kVendor64, 3, "Ulvark Ulvark VX1", "Ulvark VX1");
    tree.add(3, {0xA1, 0x01}, 3, "Broken", "Broken"); // malformed: left out
    fs::create_directories(fs::path(tree.roots.sys_class) / "hidraw4"); // no device: left out
    fs::create_directories(fs::path(tree.roots.sys_class) / "other0");

    const std::vector<HidInterface> list = hidraw_list(tree.roots);
    ASSERT_EQ(list.size(), 3u);
    const std::string dev = tree.roots.dev;
    EXPECT_EQ(list[0].path, dev + "/hidraw0");
    EXPECT_EQ(list[1].path, dev + "/hidraw2");
    EXPECT_EQ(list[2].path, dev + "/hidraw10");
    EXPECT_EQ(std::vector<int>({list[0].usage_page, list[0].usage, list[0].input_length,
                                list[0].output_length, list[0].feature_length}),
              std::vector<int>({0xFF00, 1, 65, 65, 0}));
    EXPECT_EQ(std::vector<int>({list[1].usage_page, list[1].usage, list[1].input_length,
                                list[1].output_length}),
              std::vector<int>({1, 6, 9, 2}));
    EXPECT_EQ(list[2].input_length, 64);
    // The USB device's port path: the interface number is not part of it.
    EXPECT_EQ(list[0].location, "usb-0000:00:14.0-0");
    EXPECT_EQ(list[1].location, "usb-0000:00:14.0-2");
    EXPECT_EQ(list[2].location, "uhid-made");

    EXPECT_TRUE(hidraw_list(HidrawRoots{tree.dir.file("nowhere"), tree.roots.dev}).empty());
}

TEST(Hidraw, ProductStringFromTheUsbDeviceOrTheHidName)
{
    FakeTree tree;
    tree.add(0, kVendor64, 3, "Ulvark Ulvark VX1", "Ulvark VX1");
    tree.add(1, kVendor64, 3, "Maker Nameless", "");                // no product attribute
    tree.add(2, kKeyboard, 5, "BT Keyboard", "Bluetooth Adapter"); // not a USB HID device
    tree.add(3, kVendor64, 3, "x", "\xCE\xA9mega \xF0\x9F\x9A\x97 \xFF!");

    const std::string dev = tree.roots.dev + "/";
    const std::pair<std::string, std::u16string> cases[] = {
        {"hidraw0", u"Ulvark VX1"},
        {"hidraw1", u"Maker Nameless"},
        {"hidraw2", u"BT Keyboard"},
        // UTF-8 back to UTF-16: a surrogate pair for the car, U+FFFD for the stray byte.
        {"hidraw3", u"\u03A9mega \xD83D\xDE97 \xFFFD!"},
    };
    for (const auto& [node, expected] : cases) {
        std::u16string units;
        ASSERT_TRUE(hidraw_product(tree.roots, dev + node, units)) << node;
        EXPECT_EQ(units, expected) << node;
    }
    std::u16string units;
    EXPECT_FALSE(hidraw_product(tree.roots, dev + "hidraw7", units));
}

TEST(Hidraw, ReportsCarryTheirIdByte)
{
    FakeTree tree;
    tree.add(0, kVendor64, 3, "Ulvark", "Ulvark VX1");
    tree.add(1, kVendorWithIds, 3, "Other", "Other");
    const std::string plain = tree.roots.dev + "/hidraw0";
    const std::string with_ids = tree.roots.dev + "/hidraw1";
    ASSERT_EQ(mkfifo(plain.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(with_ids.c_str(), 0600), 0);

    HidDevice* device = hidraw_open(tree.roots, plain);
    ASSERT_NE(device, nullptr);
    const int peer = ::open(plain.c_str(), O_RDWR);
    ASSERT_GE(peer, 0);

    // Output reports go out whole, report ID first.
    Bytes report(65, 0);
    report[1] = 'R';
    report[2] = 'B';
    int count = 0;
    ASSERT_TRUE(hid_platform_write(device, report.data(), 65, &count));
    EXPECT_EQ(count, 65);
    Bytes sent(65);
    ASSERT_EQ(::read(peer, sent.data(), sent.size()), 65);
    EXPECT_EQ(sent, report);

    // Without report IDs the node hands input reports over without the ID byte.
    Bytes input(64);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = uint8_t(0xA0 + i);
    ASSERT_EQ(::write(peer, input.data(), input.size()), 64);
    Bytes received(65, 0xEE);
    ASSERT_TRUE(hid_platform_read(device, received.data(), 65, &count, 1000));
    EXPECT_EQ(count, 65);
    Bytes expected{0};
    expected.insert(expected.end(), input.begin(), input.end());
    EXPECT_EQ(received, expected);

    // Nothing arriving is a failed read once the time-out has passed.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(hid_platform_read(device, received.data(), 65, &count, 200));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(190));
    hid_platform_close(device);
    ::close(peer);

    // With report IDs the first byte read is the ID itself.
    device = hidraw_open(tree.roots, with_ids);
    ASSERT_NE(device, nullptr);
    const int other_peer = ::open(with_ids.c_str(), O_RDWR);
    const Bytes numbered = {0x02, 1, 2, 3, 4, 5};
    ASSERT_EQ(::write(other_peer, numbered.data(), numbered.size()), 6);
    Bytes got(64, 0);
    ASSERT_TRUE(hid_platform_read(device, got.data(), 64, &count, 1000));
    EXPECT_EQ(count, 6);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), numbered);
    hid_platform_close(device);
    ::close(other_peer);

    EXPECT_EQ(hidraw_open(tree.roots, tree.roots.dev + "/hidraw9"), nullptr);
}

} // namespace
