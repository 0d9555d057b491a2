// The public device calls over the USB transport: listing, opening by
// "usb://" URI, the identity read at open, and the reset-and-reopen of a
// camera that came up at full speed, against the emulated camera.
#include <gtest/gtest.h>

#include <cstring>

#include "emucam_fixture.h"
#include "vezor.h"

namespace {

// Fixture whose cameras come with vendor, product and version parameters already set, so the
// identity the library reads at open has known values to compare.
class UsbDev : public vzt::UsbLibTest {
protected:
    // Builds the spec from port, address and the two speeds, registers it, then fills parameters
    // 2, 3 and 6 inside with(). It returns the camera so a test can read its command log later.
    emucam::UsbCamera &camera(uint8_t port, uint8_t addr, const char *product,
                              unsigned speed = 480, unsigned speed_after_reset = 0)
    {
        emucam::DeviceSpec s;
        s.port = port, s.addr = addr, s.product = product, s.speed_mbps = speed;
        s.speed_after_reset = speed_after_reset;
        emucam::UsbCamera &c = add_camera(s);
        c.with([&](emucam::Camera &cam) {
            cam.set_param(2, "Emucam", 6);                     // PARAM_INFO_VENDOR
            cam.set_param(3, product, (uint8_t)strlen(product)); // PARAM_INFO_PRODUCT
            // Read as 16-bit little-endian fields, which is why the open test below expects sw_ver
            // 7.
            const uint8_t ver[8] = {1, 0, 7, 0, 3, 0, 0, 0};      // hw 1, sw 7, sw2 3
            cam.set_param(6, ver, 8);
        });
        return c;
    }
};

TEST_F(UsbDev, ListsAndOpensByUri)
{
    camera(1, 2, "EMU-K0-A");
    camera(2, 3, "EMU-K0-B");
    vezor_dev_t list[4];
    // Two cameras are registered and the array has room for four, so the count must stop at two.
    ASSERT_EQ(vezor_dev_list(list, 4), 2);
    for (const vezor_dev_t &d : list) {
        // Only the entry for port 2 is checked in detail.
        if (d.if_info.info.usb.usb_port_num != 2)
            continue;
        EXPECT_EQ(d.init_flag, 1);
        EXPECT_EQ(d.if_info.info.usb.usb_dev_addr, 3);
        EXPECT_STREQ(d.if_info.info.usb.product, "EMU-K0-B");
    }

    // The two-number form gives no address, so it matches the camera on port 2 (address 3). The
    // URI read back then shows the address as 255.
    vezor_dev_t *dev = vezor_dev_open_by_uri("usb://1:2");
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev->product, "EMU-K0-B");
    EXPECT_STREQ(dev->vendor, "Emucam");
    EXPECT_EQ(dev->version.ver.sw_ver, 7);
    char uri[64];
    ASSERT_NE(vezor_dev_get_uri(dev, uri, sizeof uri), nullptr);
    EXPECT_STREQ(uri, "usb://001:002:255") << "the URI named any address";
    vezor_param_item_t it = {};
    it.param_id = PARAM_INFO_PRODUCT;
    // Reads the product back through the parameter path as well as through the identity fields.
    ASSERT_TRUE(vezor_param_batch_get(dev, &it, 1));
    EXPECT_STREQ(it.param_val.info_product, "EMU-K0-B");
    vezor_dev_close(dev);

    // An open that matches no camera returns null rather than a half-open device.
    EXPECT_EQ(vezor_dev_open_by_uri("usb://1:4"), nullptr) << "nothing on port 4";
}

TEST_F(UsbDev, FullSpeedCameraIsResetAndReopened)
{
    // The camera comes up at 12 Mbps and returns at 480 Mbps after a reset.
    emucam::UsbCamera &cam = camera(1, 2, "EMU-K0-A", 12, 480);
    vezor_dev_t *dev = vezor_dev_open_by_uri("usb://1:1:2");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->if_info.info.usb.usb_speed, 3);
    EXPECT_NE(log_text().find("USB in low speed mode, reset usb"), std::string::npos);
    // Searches the camera's own log for a command with exactly this request, value and data, so a
    // reset the library only logged does not count.
    const bool reset_sent = cam.with([](emucam::Camera &c) {
        for (const emucam::CmdLog &e : c.log())
            if (e.request == 0xC0 && e.value == 0 && e.data == std::vector<uint8_t>{3, 0, 0, 0})
                return true;
        return false;
    });
    EXPECT_TRUE(reset_sent);
    vezor_dev_close(dev);
}

} // namespace
