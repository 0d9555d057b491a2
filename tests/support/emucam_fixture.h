// A GoogleTest fixture around the emulated camera: a umockdev testbed, the
// USB transport pointed at the emulator's ids, the library log captured in a
// file, and helpers that open a camera through the transport table. Tests
// of the capture path and the device calls derive from it and use the same
// testbed (one test binary per file, as umockdev requires).
#ifndef EMUCAM_FIXTURE_H
#define EMUCAM_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/vz_log.h"
#include "emucam_usb.h"
#include "ll/vz_usb.h"
#include "vezor.h"
#include "vz_test_util.h"
#include "vzt_fake_drv.h"

namespace vzt {

class UsbCamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(emucam::UsbTestbed::preload_active())
            << "run through ctest, or: umockdev-wrapper <test binary>";
        log_path_ = tmp_.file("usb.log");
        ASSERT_NE(vz_log_init(vz_log_default(), log_path_.c_str(), "VZ"), nullptr);
        vz_log_cfg(vz_log_default(), 0, LOG_LEVEL_NONE, 0);
        vz_log_cfg(vz_log_default(), 1, LOG_LEVEL_DEBUG, 1);
        tb_ = std::make_unique<emucam::UsbTestbed>();
        vz_usb_set_ids(emucam::kEmuVid, emucam::kEmuPid);
    }

    void TearDown() override
    {
        for (auto &ll : opened_)
            if (ll->priv)
                usb_ll_ops.dev_close(ll.get());
        opened_.clear();
        tb_.reset();
        vz_usb_set_ids(VZ_USB_VID_DEFAULT, VZ_USB_PID_DEFAULT);
        vz_log_uninit(vz_log_default());
    }

    emucam::UsbCamera &add_camera(const emucam::DeviceSpec &spec = {},
                                  std::unique_ptr<emucam::Camera> cam = nullptr)
    {
        return tb_->add(spec, std::move(cam));
    }

    // A transport record owned by the fixture (closed at teardown if open).
    vezor_ll_dev_t *record(vezor_dev_if_e type = DEV_IF_NONE)
    {
        opened_.push_back(std::make_unique<vezor_ll_dev_t>());
        vezor_ll_dev_t *ll = opened_.back().get();
        memset(ll, 0, sizeof *ll);
        ll->if_info.type = type;
        return ll;
    }

    // Opens the first camera found; null on failure.
    vezor_ll_dev_t *open_first()
    {
        vezor_ll_dev_t *ll = record();
        return usb_ll_ops.dev_open(ll) ? ll : nullptr;
    }

    std::string log_text() { return read_file(log_path_); }
    // The file the library logs to (a test that starts the library with
    // vezor_init hands it this name, so log_text() still sees its lines).
    const std::string &log_path() const { return log_path_; }

    std::unique_ptr<emucam::UsbTestbed> tb_;

private:
    TempDir tmp_;
    std::string log_path_;
    std::vector<std::unique_ptr<vezor_ll_dev_t>> opened_;
};

// A device opened through the public calls on one emulated camera that
// names the scripted test driver, with the library started on the fixture's
// log (DEBUG to the file, nothing to the console). before_open() runs after
// the listing (which zeroes the record) and before the open.
class UsbDevTest : public UsbCamTest {
protected:
    void SetUp() override
    {
        UsbCamTest::SetUp();
        vezor_init(log_path().c_str());
        vezor_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_DEBUG, LOG_LEVEL_NONE);
        cam_ = &add_camera();
        cam_->with([](emucam::Camera &c) {
            c.set_param(PARAM_INFO_VENDOR, "Emucam", 6);
            c.set_param(PARAM_INFO_PRODUCT, "EMU-T1-A", 8); // the test driver's code
        });
        ASSERT_EQ(vezor_dev_list(&dev_, 1), 1);
        before_open();
        ASSERT_EQ(vezor_dev_open(&dev_), &dev_);
    }
    void TearDown() override
    {
        if (dev_.handler)
            vezor_dev_close(&dev_);
        vezor_uninit();
        UsbCamTest::TearDown();
    }
    virtual void before_open() {}

    FakeDrvRows rows_;
    emucam::UsbCamera *cam_ = nullptr;
    vezor_dev_t dev_ = {};
};

} // namespace vzt

#endif
