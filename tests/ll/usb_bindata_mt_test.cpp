// Two threads transferring data to one camera at once (real libusb, the
// emulated camera's flash): the transfers never interleave. One of them
// always lands whole; the other waits its turn or is refused before it sends
// anything, with an ERROR line; a call that reports success has its image in
// the flash.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "calib_file_builder.h"
#include "core/vz_bin.h"
#include "emucam_fixture.h"
#include "usb_timing.h"
#include "vezor.h"
#include "vzt_sync.h"

namespace {

using vzt::no_sleep;
using vzt::random_bytes;

class UsbBinDataMt : public vzt::UsbDevTest {
protected:
    void SetUp() override
    {
        vz_bin_set_sleep_for_test(no_sleep);
        vzt::UsbDevTest::SetUp();
    }
    void TearDown() override
    {
        vzt::UsbDevTest::TearDown();
        vz_bin_set_sleep_for_test(nullptr);
    }
};

TEST_F(UsbBinDataMt, TwoDownloadsOnOneDeviceNeverInterleave)
{
    // Type 1 keeps the log on after a write; version 65001 is never refused
    // by the version rule (a device at 65000 or above takes any version).
    const uint8_t type = BIN_DATA_TYPE_TFC;
    const uint16_t version = 65001;
    const std::vector<uint8_t> img[2] = {random_bytes(65530 * 3 + 17, 1),
                                         random_bytes(65530 * 2 + 5, 2)};
    const std::string file[2] = {dir_.file("a.bin"), dir_.file("b.bin")};
    for (int i = 0; i < 2; i++)
        vzt::write_bytes(file[i], img[i]);
    const std::vector<uint8_t> old = random_bytes(1000, 3);

    for (int round = 0; round < 10; round++) {
        cam([&](emucam::Camera &c) {
            emucam::Flash &fl = c.flash(type);
            fl.valid = true, fl.version = 65000, fl.bytes = old;
            c.clear_log();
        });
        const size_t log_before = log_text().size();
        std::atomic<int> ready{0};
        int result[2] = {0, 0};
        std::thread t[2];
        for (int i = 0; i < 2; i++)
            t[i] = std::thread([&, i] {
                ready++;
                vzt::spin_until([&] { return ready.load() >= 2; }, "both downloads to begin");
                result[i] = vezor_data_download(&dev_, const_cast<char *>(file[i].c_str()), type,
                                                version, 0);
            });
        for (auto &th : t)
            th.join();

        int ok = 0;
        for (int i = 0; i < 2; i++) {
            EXPECT_TRUE(result[i] == 1 || result[i] == -1) << "round " << round;
            ok += result[i] == 1;
        }
        EXPECT_GE(ok, 1) << "one of them ran alone and landed, round " << round;
        const auto cmds = cam([](emucam::Camera &c) { return c.log(); });
        size_t infos = 0;
        for (const auto &e : cmds)
            infos += e.request == emucam::kReqData && e.value == emucam::kDataXferInfo && !e.in;
        EXPECT_EQ(infos, (size_t)ok) << "a refused call sent nothing, round " << round;
        const emucam::Flash fl = cam([&](emucam::Camera &c) { return c.flash(type); });
        const bool a = result[0] == 1 && fl.bytes == img[0];
        const bool b = result[1] == 1 && fl.bytes == img[1];
        EXPECT_TRUE(a || b) << "the flash holds an image whose call succeeded, round " << round;
        EXPECT_EQ(fl.version, version) << "round " << round;
        const std::string log = log_text().substr(log_before);
        if (ok < 2) {
            EXPECT_NE(log.find("[ERR][vezor_data_download]another data transfer is running"),
                      std::string::npos)
                << "round " << round;
        }
    }
}

} // namespace
