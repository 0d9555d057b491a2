// Binary data transfer through the public calls, real libusb and the
// emulated camera's flash: an upgrade lands byte for byte as CRC-checked,
// acknowledged packets; acknowledgement faults are retried or given up as
// the protocol says; the version rules; erase only; the closing steps;
// uploads byte for byte, and a failed upload leaves the existing file.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <functional>

#include "calib_pkg_builder.h"
#include "check_values.h"
#include "core/vz_bin.h"
#include "emucam_fixture.h"
#include "usb_timing.h"
#include "vezor.h"
#include "vzt_fake_drv.h"

namespace {

using vzt::random_bytes;

std::vector<uint32_t> g_sleeps;
void record_sleep(uint32_t ms) { g_sleeps.push_back(ms); }

using emucam::rd32;
using vzt::read_bytes;
using vzt::write_bytes;

TEST(Crc16, PublishedCheckValues)
{
    vzt::expect_check_values([](const uint8_t *p, size_t n) { return al_crc16(p, (uint32_t)n); },
                             {
                                 {__LINE__, "123456789", 0x31C3}, // CRC-16/XMODEM check value
                                 {__LINE__, "abc", 0x9DD6},
                                 {__LINE__, "", 0x0000},
                                 {__LINE__, "A", 0x58E5},
                             });
    // Payloads reach 65530 bytes: the emulator's table form agrees there.
    const std::vector<uint8_t> big = random_bytes(65530, 5);
    EXPECT_EQ(al_crc16(big.data(), 65530), emucam::crc16_xmodem(big.data(), big.size()));
}

// The device is started on file traces; data transfer's waits are recorded
// instead of slept.
class UsbBinData : public vzt::UsbDevTest {
protected:
    UsbBinData() : UsbDevTest(LOG_LEVEL_TRACE) {}
    void SetUp() override
    {
        g_sleeps.clear();
        vz_bin_set_sleep_for_test(record_sleep);
        vzt::UsbDevTest::SetUp();
    }
    void TearDown() override
    {
        vzt::UsbDevTest::TearDown();
        vz_bin_set_sleep_for_test(nullptr);
    }
    void set_flash(uint8_t type, uint16_t version, const std::vector<uint8_t> &bytes)
    {
        cam([&](emucam::Camera &c) {
            emucam::Flash &fl = c.flash(type);
            fl.valid = true, fl.version = version, fl.bytes = bytes;
        });
    }
    emucam::Flash flash(uint8_t type)
    {
        return cam([&](emucam::Camera &c) { return c.flash(type); });
    }
    // Payload sizes of the packets the camera received (bulk OUT), checking
    // each header's length against the transfer's size.
    std::vector<uint32_t> packet_payloads()
    {
        const std::vector<uint8_t> out = cam([](emucam::Camera &c) { return c.bulk_out_bytes(); });
        std::vector<uint32_t> sizes;
        for (size_t off = 0; off + 6 <= out.size();) {
            const uint32_t n = rd32(&out[off + 2]);
            sizes.push_back(n);
            off += 6 + (size_t)n;
        }
        return sizes;
    }
    size_t data_cmds(uint16_t sub)
    {
        return cam([&](emucam::Camera &c) {
            size_t n = 0;
            for (const auto &e : c.log())
                n += e.request == 0xCC && e.value == sub && !e.in;
            return n;
        });
    }
    static bool logs_silenced()
    {
        const vz_log_ctx_t *l = vz_log_default();
        return l->level[0] == LOG_LEVEL_NONE && l->level[1] == LOG_LEVEL_NONE;
    }

};

// 65530 x 2 + 1 bytes: packets of 65536, 65536 and 7 bytes; the image lands
// byte for byte with its version; the erase's busy answers are waited out.
TEST_F(UsbBinData, UpgradeLandsInFlashAsThreeAcknowledgedPackets)
{
    const std::vector<uint8_t> img = random_bytes(131061, 1);
    const std::string path = dir_.file("tfc.bin");
    write_bytes(path, img);
    set_flash(BIN_DATA_TYPE_TFC, 10, random_bytes(100, 2));
    cam([](emucam::Camera &c) { c.set_erase_busy_reads(3); });

    EXPECT_EQ(vezor_firmware_upgrade(&dev_, BIN_DATA_TYPE_TFC, 11, path.c_str()), 1);
    const emucam::Flash fl = flash(BIN_DATA_TYPE_TFC);
    EXPECT_TRUE(fl.valid);
    EXPECT_EQ(fl.version, 11);
    EXPECT_TRUE(fl.bytes == img);
    EXPECT_EQ(packet_payloads(), (std::vector<uint32_t>{65530, 65530, 1}));
    const std::vector<uint8_t> out = cam([](emucam::Camera &c) { return c.bulk_out_bytes(); });
    EXPECT_EQ(out.size(), 65536u + 65536u + 7u);
    EXPECT_TRUE(g_sleeps.empty()); // type 1 has no closing steps
    EXPECT_FALSE(logs_silenced());
    EXPECT_NE(log_text().find("erase ack,4"), std::string::npos);

    // data_download is the same write; the address is not sent
    set_flash(BIN_DATA_TYPE_TFC, 10, {});
    EXPECT_EQ(vezor_data_download(&dev_, path.c_str(), BIN_DATA_TYPE_TFC, 12, 0x1234), 1);
    EXPECT_TRUE(flash(BIN_DATA_TYPE_TFC).bytes == img);
    EXPECT_EQ(flash(BIN_DATA_TYPE_TFC).version, 12);
}

// Acknowledgement faults and what the transfer makes of them, on a
// two-packet image.
TEST_F(UsbBinData, AcknowledgementFaults)
{
    const std::vector<uint8_t> img = random_bytes(70000, 3);
    const std::string path = dir_.file("img.bin");
    write_bytes(path, img);
    const struct {
        int line;
        const char *label;
        std::function<void(emucam::Camera &)> fault;
        int rc;
        size_t packets; // bulk transfers the camera saw
        size_t pauses;  // 5 ms retry pauses
        bool erased;    // failed after the erase (else the flash is untouched)
    } rows[] = {
        {__LINE__, "clean", [](emucam::Camera &) {}, 1, 2, 0, true},
        {__LINE__, "repeated acknowledgement: asked again, accepted",
         [](emucam::Camera &c) { c.repeat_ack_next(); }, 1, 2, 1, true},
        {__LINE__, "bad CRC once: the chunk is sent again",
         [](emucam::Camera &c) { c.corrupt_packet_next(); }, 1, 3, 1, true},
        {__LINE__, "three wrong acknowledgements: resent until accepted",
         [](emucam::Camera &c) { c.wrong_ack_next(3); }, 1, 5, 0, true},
        {__LINE__, "four wrong acknowledgements: given up",
         [](emucam::Camera &c) { c.wrong_ack_next(4); }, -1, 4, 0, true},
        {__LINE__, "never advances: given up after two sends",
         [](emucam::Camera &c) { c.corrupt_packet_next(100); }, -1, 2, 2, true},
        {__LINE__, "not ready after the erase: nothing sent",
         [](emucam::Camera &c) { c.set_after_erase_state(2); }, -1, 0, 0, true},
        {__LINE__, "information request fails: nothing sent",
         [](emucam::Camera &c) { c.fail_data_cmd(emucam::kDataInfo); }, -1, 0, 0, false},
        {__LINE__, "transfer information refused",
         [](emucam::Camera &c) { c.fail_data_cmd(emucam::kDataXferInfo); }, -1, 0, 0, false},
        {__LINE__, "erase refused", [](emucam::Camera &c) { c.fail_data_cmd(emucam::kDataErase); },
         -1, 0, 0, false},
    };
    for (const auto &r : rows) {
        set_flash(BIN_DATA_TYPE_TFC, 1, {7, 7});
        cam([&](emucam::Camera &c) {
            c.set_after_erase_state(emucam::kAckReady);
            r.fault(c);
        });
        const size_t before = cam([](emucam::Camera &c) { return (size_t)c.packets(); });
        g_sleeps.clear();
        EXPECT_EQ(vezor_data_download(&dev_, path.c_str(), BIN_DATA_TYPE_TFC, 2, 0), r.rc)
            << r.label << ", line " << r.line;
        EXPECT_EQ(cam([](emucam::Camera &c) { return (size_t)c.packets(); }) - before, r.packets)
            << r.label << ", line " << r.line;
        EXPECT_EQ(std::count(g_sleeps.begin(), g_sleeps.end(), 5u), (long)r.pauses)
            << r.label << ", line " << r.line;
        EXPECT_EQ(g_sleeps.size(), r.pauses) << "no closing sleep for type 1, line " << r.line;
        if (r.rc == 1)
            EXPECT_TRUE(flash(BIN_DATA_TYPE_TFC).bytes == img) << r.label << ", line " << r.line;
        else if (r.erased)
            EXPECT_FALSE(flash(BIN_DATA_TYPE_TFC).valid) << r.label << ", line " << r.line;
        else
            EXPECT_TRUE(flash(BIN_DATA_TYPE_TFC).bytes == std::vector<uint8_t>({7, 7}))
                << r.label << ", line " << r.line;
        cam([](emucam::Camera &c) {
            c.repeat_ack_next(0), c.wrong_ack_next(0), c.corrupt_packet_next(0);
        });
    }
}

// The device's version against the new one, the closing steps of types 0
// and 3, erase only, an empty file.
TEST_F(UsbBinData, VersionRulesClosingStepsAndEraseOnly)
{
    const std::vector<uint8_t> img = random_bytes(3000, 4);
    const std::string path = dir_.file("img.bin");
    write_bytes(path, img);
    const struct {
        int line;
        uint16_t dev_ver;
        uint8_t type;
        uint16_t new_ver;
        int rc;
        std::vector<uint32_t> sleeps;
    } rows[] = {
        {__LINE__, 10, BIN_DATA_TYPE_TFC, 10, -1, {}},
        {__LINE__, 10, BIN_DATA_TYPE_CALIB, 9, -1, {}},
        {__LINE__, 10, BIN_DATA_TYPE_TFC, 11, 1, {}},
        {__LINE__, 65000, BIN_DATA_TYPE_TFC, 3, 1, {}},
        {__LINE__, 64999, BIN_DATA_TYPE_TFC, 3, -1, {}},
        {__LINE__, 10, BIN_DATA_TYPE_CALIB, 11, 1, {7000}},
        {__LINE__, 65531, 3, 5, 1, {7000}}, // the package: any version
        {__LINE__, 10, BIN_DATA_TYPE_MCU, 11, 1, {10000}},
    };
    for (const auto &r : rows) {
        quiet_console();
        set_flash(r.type, r.dev_ver, {1, 2, 3});
        cam([](emucam::Camera &c) { c.clear_log(); });
        g_sleeps.clear();
        EXPECT_EQ(vezor_firmware_upgrade(&dev_, r.type, r.new_ver, path.c_str()), r.rc)
            << "line " << r.line;
        EXPECT_EQ(g_sleeps, r.sleeps) << "line " << r.line;
        EXPECT_EQ(logs_silenced(), !r.sleeps.empty()) << "line " << r.line;
        const emucam::Flash fl = flash(r.type);
        if (r.rc == 1)
            EXPECT_TRUE(fl.bytes == img && fl.version == r.new_ver) << "line " << r.line;
        else
            EXPECT_TRUE(fl.valid && fl.version == r.dev_ver && fl.bytes.size() == 3)
                << "refused: flash untouched, line " << r.line;
        // the firmware's closing step resets the device
        const bool reset = cam([](emucam::Camera &c) {
            for (const auto &e : c.log())
                if (e.request == emucam::kReqDev && e.value == 0 && !e.in && e.data.size() >= 4 &&
                    rd32(e.data.data()) == DEV_RST_DEV)
                    return true;
            return false;
        });
        EXPECT_EQ(reset, r.type == BIN_DATA_TYPE_MCU && r.rc == 1) << "line " << r.line;
    }
    quiet_console();

    // Erase only: the package is gone, nothing was sent, no closing step.
    set_flash(3, 7, {9, 9, 9});
    g_sleeps.clear();
    const size_t pk = cam([](emucam::Camera &c) { return (size_t)c.packets(); });
    EXPECT_EQ(vezor_firmware_upgrade(&dev_, 0xFF, 8, path.c_str()), 1);
    EXPECT_FALSE(flash(3).valid);
    EXPECT_EQ(cam([](emucam::Camera &c) { return (size_t)c.packets(); }), pk);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_FALSE(logs_silenced());

    // An empty file: refused before the device is asked anything.
    const std::string empty = dir_.file("empty.bin");
    write_bytes(empty, {});
    cam([](emucam::Camera &c) { c.clear_log(); });
    EXPECT_EQ(vezor_firmware_upgrade(&dev_, BIN_DATA_TYPE_TFC, 99, empty.c_str()), -1);
    EXPECT_EQ(vezor_firmware_upgrade(&dev_, BIN_DATA_TYPE_TFC, 99, dir_.file("none").c_str()), -1);
    EXPECT_EQ(vezor_firmware_upgrade(&dev_, BIN_DATA_TYPE_TFC, 99, nullptr), -1);
    EXPECT_EQ(data_cmds(emucam::kDataInfo), 0u);
    EXPECT_NE(log_text().find("Wrong File size"), std::string::npos);
    EXPECT_EQ(vezor_firmware_upgrade(nullptr, 1, 1, path.c_str()), -1);
    vezor_dev_t closed = {};
    EXPECT_EQ(vezor_data_upload(&closed, 1, path.c_str()), -1);
}

// Uploads come back byte for byte in 450-byte requests; a failed request
// leaves an existing file as it was and no temporary file behind.
TEST_F(UsbBinData, UploadByteForByteAndFailuresKeepTheFile)
{
    const struct {
        int line;
        size_t size;
    } sizes[] = {{__LINE__, 1000}, {__LINE__, 900}, {__LINE__, 1}, {__LINE__, 0}};
    for (const auto &s : sizes) {
        const std::vector<uint8_t> data = random_bytes(s.size, (uint32_t)s.size);
        set_flash(BIN_DATA_TYPE_CALIB, 3, data);
        const std::string out = dir_.file("up.bin");
        cam([](emucam::Camera &c) { c.clear_log(); });
        EXPECT_EQ(vezor_data_upload(&dev_, BIN_DATA_TYPE_CALIB, out.c_str()), 1) << "line " << s.line;
        EXPECT_TRUE(read_bytes(out) == data) << "line " << s.line;
        EXPECT_EQ(data_cmds(emucam::kDataPayload), (s.size + 449) / 450) << "line " << s.line;
    }

    const std::vector<uint8_t> keep = random_bytes(500, 77);
    const std::string out = dir_.file("keep.bin");
    set_flash(BIN_DATA_TYPE_CALIB, 3, random_bytes(2000, 8));
    const struct {
        int line;
        const char *label;
        std::function<void(emucam::Camera &)> fault;
    } fails[] = {
        {__LINE__, "third payload request fails",
         [](emucam::Camera &c) { c.fail_data_cmd(emucam::kDataPayload, 1, 2); }},
        {__LINE__, "information request fails",
         [](emucam::Camera &c) { c.fail_data_cmd(emucam::kDataInfo); }},
        {__LINE__, "no valid data", [](emucam::Camera &c) { c.flash(BIN_DATA_TYPE_CALIB).valid = false; }},
    };
    for (const auto &f : fails) {
        write_bytes(out, keep);
        cam([&](emucam::Camera &c) { f.fault(c); });
        EXPECT_EQ(vezor_data_upload(&dev_, BIN_DATA_TYPE_CALIB, out.c_str()), -1)
            << f.label << ", line " << f.line;
        EXPECT_TRUE(read_bytes(out) == keep) << f.label << ", line " << f.line;
    }

    // Sizes beyond the 100 MiB a write may carry are refused before any
    // payload is asked for (a 32-bit chunk offset would wrap near 4 GiB and
    // never end); 100 MiB itself is fetched (here it fails at its first
    // payload request, which the camera refuses).
    const struct {
        int line;
        uint32_t size;
        size_t payload_cmds;
    } claims[] = {
        {__LINE__, 104857600u, 1},
        {__LINE__, 104857601u, 0},
        {__LINE__, 4294966951u, 0},
        {__LINE__, 4294967294u, 0},
    };
    for (const auto &c : claims) {
        write_bytes(out, keep);
        cam([&](emucam::Camera &cm) {
            cm.flash(BIN_DATA_TYPE_CALIB).valid = true;
            cm.flash(BIN_DATA_TYPE_CALIB).claimed_size = c.size;
            cm.fail_data_cmd(emucam::kDataPayload, 1);
            cm.clear_log();
        });
        const size_t log_before = log_text().size();
        EXPECT_EQ(vezor_data_upload(&dev_, BIN_DATA_TYPE_CALIB, out.c_str()), -1) << "line " << c.line;
        EXPECT_EQ(data_cmds(emucam::kDataPayload), c.payload_cmds) << "line " << c.line;
        EXPECT_TRUE(read_bytes(out) == keep) << "line " << c.line;
        if (c.payload_cmds == 0) {
            EXPECT_NE(log_text().find("[ERR][vezor_bin_data_read]implausible data size", log_before),
                      std::string::npos)
                << "line " << c.line;
        }
        cam([](emucam::Camera &cm) { cm.fail_data_cmd(emucam::kDataPayload, 0); });
    }
    DIR *d = opendir(dir_.path().c_str());
    ASSERT_TRUE(d);
    int n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(n, 2) << "up.bin and keep.bin only";
}

} // namespace
