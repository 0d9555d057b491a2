// A GoogleTest fixture around a device on the scripted transport and chip
// driver, opened by the test once it has set the driver's answers, with the
// library log in a temporary file.
#ifndef VZT_FAKE_DEV_FIXTURE_H
#define VZT_FAKE_DEV_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "vezor.h"
#include "vzt_fake_drv.h"
#include "vzt_fake_ll.h"
#include "vzt_lib_fixture.h"

namespace vzt {

class FakeDevTest : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        d_.if_info.type = DEV_IF_USB;
        d_.init_flag = 1;
        dev_ = &d_;
    }
    void open() { ASSERT_EQ(vezor_dev_open(&d_), &d_); }
    // Sets the device's lens calibration switches.
    void lens_cfg(int en_2d, int en_3d, int dist_is_z)
    {
        vezor_lens_calib_cfg_t c = {(uint8_t)en_2d, (uint8_t)en_3d, (uint8_t)dist_is_z};
        vezor_lens_calib_config_set(&d_, &c);
    }
    FakeDrv &drv() { return fake_drv(); }

    FakeLL ll_;
    FakeDrvRows rows_;
    vezor_dev_t d_ = {};
};

} // namespace vzt

#endif
