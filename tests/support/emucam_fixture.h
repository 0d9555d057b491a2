// A GoogleTest fixture around the emulated camera: a umockdev testbed, the
// USB transport pointed at the emulator's ids, the library log captured in a
// file, and helpers that open a camera through the transport table. Tests
// of the capture path and the device calls derive from it and use the same
// testbed (one test binary per file, as umockdev requires).
#ifndef EMUCAM_FIXTURE_H
#define EMUCAM_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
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
#include "vzt_lib_fixture.h"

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
        // Control transfers wait for the emulator's thread hand-offs, which a
        // loaded machine can stretch past the transport's 2 s bound: only the
        // tests of that bound keep it (set_ctrl_bound_ms(USB_LL_WAIT_MS)).
        usb_ll_set_wait_ms_for_test(kRaisedCtrlBoundMs);
    }

    void TearDown() override
    {
        for (auto &ll : opened_)
            if (ll->priv)
                usb_ll_ops.dev_close(ll.get());
        opened_.clear();
        tb_.reset();
        vz_usb_set_ids(VZ_USB_VID_DEFAULT, VZ_USB_PID_DEFAULT);
        usb_ll_set_wait_ms_for_test(0);
        usb_ll_set_slow_cancel_for_test(false);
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

    // The transport's bound of a control wait, for the tests of that bound.
    static void set_ctrl_bound_ms(int ms) { usb_ll_set_wait_ms_for_test(ms); }
    static constexpr int kRaisedCtrlBoundMs = 60000; // only a hang reaches it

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

// The library started as a caller starts it (the driver registry reaches
// the core then) on the fixture's log: 'level' to the file, nothing to the
// console; with 'prefix' (a folder in the fixture's temporary directory)
// as the path prefix when one is given. Teardown prints the log when the
// test failed, closes the devices and stops the library.
class UsbLibTest : public UsbCamTest {
protected:
    explicit UsbLibTest(vezor_log_level_e level = LOG_LEVEL_DEBUG, const char *prefix = nullptr)
        : level_(level), prefix_dir_(prefix)
    {
    }
    void SetUp() override
    {
        UsbCamTest::SetUp();
        prefix_ = start_library(log_path(), level_, dir_, prefix_dir_);
    }
    void TearDown() override
    {
        if (HasFailure()) // the library's account of what went wrong
            std::fprintf(stderr, "%s\n", failure_log().c_str());
        stop_library({cur_ != &dev_ ? cur_ : nullptr, &dev_});
        UsbCamTest::TearDown();
    }
    // The fixture's levels (again: a firmware download turns the log off).
    void quiet_console() { vezor_log_cfg(LOG_LEVEL_NONE, level_, LOG_LEVEL_NONE); }
    virtual std::string failure_log() { return log_text(); }
    // Lists the one camera into dev_ and opens it.
    void open_listed()
    {
        ASSERT_EQ(vezor_dev_list(&dev_, 1), 1);
        before_open();
        ASSERT_EQ(vezor_dev_open(&dev_), &dev_);
    }
    // Runs after the listing (which zeroes the record) and before the open.
    virtual void before_open() {}
    // Runs f on the camera under the emulator's lock.
    template <class F> auto cam(F &&f) { return cam_->with(std::forward<F>(f)); }
    // The camera holds this calibration package (data-upload mode's frames).
    void hold_package(const std::vector<uint8_t> &pkg)
    {
        cam([&](emucam::Camera &c) {
            emucam::Flash &fl = c.flash(3);
            fl.valid = true;
            fl.bytes = pkg;
        });
    }

    TempDir dir_;
    std::string prefix_;
    emucam::UsbCamera *cam_ = nullptr;
    vezor_dev_t dev_ = {};
    vezor_dev_t *cur_ = &dev_; // the device the helpers work on: dev_ or a recording of it

private:
    vezor_log_level_e level_;
    const char *prefix_dir_;
};

// A device opened through the public calls on one emulated camera that
// names the scripted test driver. setup_camera() adds to the camera's
// identity before the open.
class UsbDevTest : public UsbLibTest {
protected:
    using UsbLibTest::UsbLibTest;
    void SetUp() override
    {
        UsbLibTest::SetUp();
        cam_ = &add_camera();
        cam([this](emucam::Camera &c) {
            c.set_param(PARAM_INFO_VENDOR, "Emucam", 6);
            c.set_param(PARAM_INFO_PRODUCT, "EMU-T1-A", 8); // the test driver's code
            setup_camera(c);
        });
        open_listed();
    }
    virtual void setup_camera(emucam::Camera &) {}

    FakeDrvRows rows_;
};

} // namespace vzt

#endif
