// Lens parameters sent to the emulated camera: intrinsics, the first four
// distortion coefficients and the fifth, as three 16-byte parameters.
#include <gtest/gtest.h>

#include <cstring>

#include "emucam_fixture.h"
#include "vezor.h"

namespace {

using UsbLens = vzt::UsbLibTest;

// The four little-endian floats of a 16-byte parameter value.
void floats_of(const uint8_t *v, float out[4])
{
    // Bytes are assembled into a 32-bit word by shifts, so the result is the same on any host byte
    // order; bytes 00 00 80 3F give 0x3F800000, which is 1.0f.
    for (int i = 0; i < 4; i++) {
        uint32_t u = (uint32_t)v[4 * i] | (uint32_t)v[4 * i + 1] << 8 | (uint32_t)v[4 * i + 2] << 16 |
                     (uint32_t)v[4 * i + 3] << 24;
        // memcpy moves the bits into the float without a pointer cast that would break aliasing
        // rules.
        std::memcpy(&out[i], &u, 4);
    }
}

TEST_F(UsbLens, SetSendsThreeItems)
{
    emucam::DeviceSpec s;
    s.product = "EMU-K0-A";
    emucam::UsbCamera &cam = add_camera(s);
    cam.with([&](emucam::Camera &c) { c.set_param(3, "EMU-K0-A", 8); });
    vezor_dev_t *dev = vezor_dev_open_by_uri("usb://1:1");
    ASSERT_NE(dev, nullptr);

    vezor_len_param_t l;
    std::memset(&l, 0, sizeof l);
    l.cx = 161.25f, l.cy = 119.75f, l.fx = 201.5f, l.fy = 202.5f;
    const float k[6] = {-0.25f, 0.125f, 0.001f, -0.002f, 0.0625f, 0.5f};
    std::memcpy(l.dcoef, k, sizeof k); // the sixth cannot be sent
    // Six coefficients are claimed, but only the fifth, 0.0625f, goes out in item 87; 0.5f appears
    // in no item, and the warning checked below reports it.
    l.n_dcoef = 6;
    ASSERT_TRUE(vezor_lens_param_set(dev, &l));
    const struct {
        uint8_t id;
        float want[4];
    } items[] = {{22, {161.25f, 119.75f, 201.5f, 202.5f}},
                 {86, {-0.25f, 0.125f, 0.001f, -0.002f}},
                 {87, {0.0625f, 0.0f, 0.0f, 0.0f}}};
    for (const auto &it : items) {
        SCOPED_TRACE((int)it.id);
        uint8_t len = 0, val[18] = {};
        bool have = false;
        // The camera's stored value is read inside with(); have must be true, since each of the
        // three ids was written by the set call.
        cam.with([&](emucam::Camera &c) { have = c.param(it.id, &len, val); });
        ASSERT_TRUE(have);
        EXPECT_EQ(len, 16);
        float got[4];
        floats_of(val, got);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(got[i], it.want[i]) << i;
    }
    EXPECT_NE(log_text().find("[WRN]"), std::string::npos) << "the unsent coefficient is reported";
    // A null parameter block is refused.
    EXPECT_FALSE(vezor_lens_param_set(dev, nullptr));
    vezor_dev_close(dev);
}

} // namespace
