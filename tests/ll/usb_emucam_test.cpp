// The emulated camera itself, driven through plain libusb calls: it must be
// right before it can judge the USB transport.
#include <gtest/gtest.h>

#include <libusb.h>

#include <cstring>

#include "emucam_usb.h"

namespace {

using emucam::kReqDev;
using emucam::kReqStatus;

TEST(EmuCam, Fletcher16MatchesPublishedValues)
{
    const struct {
        int line;
        const char *in;
        uint16_t want;
    } rows[] = {
        {__LINE__, "abcde", 0xC8F0},
        {__LINE__, "abcdef", 0x2057},
        {__LINE__, "abcdefgh", 0x0627},
    };
    for (const auto &r : rows)
        EXPECT_EQ(emucam::fletcher16((const uint8_t *)r.in, strlen(r.in)), r.want)
            << "line " << r.line;
}

struct Raw {
    libusb_context *ctx = nullptr;
    libusb_device_handle *h = nullptr;
    ~Raw()
    {
        if (h)
            libusb_close(h);
        if (ctx)
            libusb_exit(ctx);
    }
};

int status(libusb_device_handle *h, uint8_t *st)
{
    return libusb_control_transfer(h, 0xA2, kReqStatus, 0, 0, st, 60, 1000);
}

TEST(EmuCam, ListsOpensAndAnswersCommandsThroughLibusb)
{
    emucam::UsbTestbed tb;
    emucam::DeviceSpec s;
    s.bus = 2, s.port = 3, s.addr = 7, s.speed_mbps = 12;
    emucam::UsbCamera &cam = tb.add(s);
    tb.add_other(0x0781, 0x5581, 1, 1, 2);

    Raw r;
    ASSERT_EQ(libusb_init(&r.ctx), 0);
    libusb_device **list;
    ssize_t n = libusb_get_device_list(r.ctx, &list);
    ASSERT_EQ(n, 2);
    libusb_device *found = nullptr;
    for (ssize_t i = 0; i < n; i++) {
        libusb_device_descriptor dd;
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &dd), 0);
        if (dd.idVendor == emucam::kEmuVid && dd.idProduct == emucam::kEmuPid)
            found = list[i];
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(libusb_get_bus_number(found), 2);
    EXPECT_EQ(libusb_get_port_number(found), 3);
    EXPECT_EQ(libusb_get_device_address(found), 7);
    EXPECT_EQ(libusb_get_device_speed(found), LIBUSB_SPEED_FULL);
    ASSERT_EQ(libusb_open(found, &r.h), 0);
    libusb_free_device_list(list, 1);
    unsigned char text[64];
    ASSERT_GT(libusb_get_string_descriptor_ascii(r.h, 2, text, sizeof text), 0);
    EXPECT_STREQ((char *)text, "EMU-M1-A");
    ASSERT_EQ(libusb_claim_interface(r.h, 0), 0);

    // parameter set, then get: the device answers from its store
    uint8_t item[20] = {12, 4, 30, 0, 0, 0};
    ASSERT_EQ(libusb_control_transfer(r.h, 0x22, kReqDev, 3, 0, item, 20, 1000), 20);
    uint8_t st[60];
    ASSERT_EQ(status(r.h, st), 60);
    EXPECT_EQ(st[0], 0x00);
    EXPECT_EQ(st[1], kReqDev);
    EXPECT_EQ(st[2], 3);
    uint8_t get[20] = {12};
    ASSERT_EQ(libusb_control_transfer(r.h, 0x22, kReqDev, 4, 0, get, 20, 1000), 20);
    ASSERT_EQ(status(r.h, st), 60);
    ASSERT_EQ(libusb_control_transfer(r.h, 0xA2, kReqDev, 4, 0, get, 20, 1000), 20);
    EXPECT_EQ(get[0], 12);
    EXPECT_EQ(get[1], 4);
    EXPECT_EQ(get[2], 30);

    // busy twice, then an error with text; a stall fault
    cam.with([](emucam::Camera &c) {
        c.busy_reads(2);
        c.fail_next("sensor not ready");
    });
    ASSERT_EQ(libusb_control_transfer(r.h, 0x22, kReqDev, 3, 0, item, 20, 1000), 20);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(status(r.h, st), 60);
        EXPECT_EQ(st[0], 0xFE);
    }
    ASSERT_EQ(status(r.h, st), 60);
    EXPECT_EQ(st[0], 0xFF);
    EXPECT_STREQ((char *)st + 3, "sensor not ready");
    cam.inject({emucam::Ep::CtrlIn, emucam::Act::Stall, kReqStatus});
    EXPECT_EQ(status(r.h, st), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(status(r.h, st), 60);
}

} // namespace
