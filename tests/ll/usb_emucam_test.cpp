// The emulated camera itself, driven through plain libusb calls: it must be
// right before it can judge the USB transport.
#include <gtest/gtest.h>

#include <libusb.h>

#include <chrono>
#include <cstring>

#include "calib_file_builder.h"
#include "check_values.h"
#include "emucam_usb.h"

namespace {

using emucam::kReqDev;
using emucam::kReqStatus;

// Checks vzt::fletcher16 against the shared table of inputs and sums, since the framing test below
// relies on it.
TEST(EmuCam, Fletcher16MatchesPublishedValues)
{
    vzt::expect_check_values([](const uint8_t *p, size_t n) { return vzt::fletcher16(p, n); },
                             vzt::fletcher16_values());
}

// The camera's own framing, checked by hand against the wire format: a
// 10-byte frame in chunks of at most 8 bytes, with data checksums.
TEST(EmuCam, FramesItsStreamAsTheWireFormatSays)
{
    emucam::Camera cam;
    // With chunks of at most 8 bytes, a 10-byte frame goes out as one 8-byte chunk and one 2-byte
    // chunk.
    cam.set_chunk_max(8);
    cam.set_checksum(true);
    // At 10 fps the second queued frame is due 100 ms after the first.
    cam.set_fps(10);
    emucam::Frame f;
    f.format = 0x0102;
    f.info[0] = 0xAA;
    f.data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    cam.queue_frame(f);
    cam.queue_frame(f);
    // Setup packet that starts streaming; it is sent with a zero 4-byte argument.
    const uint8_t start[8] = {0x22, 0xC2, 4, 0, 0, 0, 4, 0};
    uint8_t arg[4] = {0, 0, 0, 0};
    uint32_t actual;
    ASSERT_TRUE(cam.control(start, arg, &actual));
    // t0 is in steady-clock seconds, the time base that stream_take and stream_ready expect.
    const double t0 = std::chrono::duration<double>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();

    uint8_t s[200];
    const size_t n = cam.stream_take(s, sizeof s, t0);
    // Each chunk is a 36-byte header (34 bytes plus a 2-byte checksum) followed by its data: 36 +
    // 8 + 36 + 2 = 82 bytes for one frame.
    ASSERT_EQ(n, 36u + 8 + 36 + 2) << "one frame now, the next one 100 ms later";
    const uint8_t want_first[34] = {
        0xFB, 0x98, 0, 0, 8, 0, 0, 0,                   // sync, counter 0, chunk length 8
        10, 0, 0, 0, 0, 0, 0x02, 0x01,                  // frame size 10, index 0, format
        0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,          // format-dependent bytes
        0x06, 0x08, 0x0A, 0x0C,                         // 0x04030201 + 0x08070605
        1, 1};                                          // frame boundary, checksum present
    EXPECT_EQ(memcmp(s, want_first, 34), 0);
    // The header checksum covers its first 34 bytes and is stored little-endian in bytes 34 and
    // 35.
    EXPECT_EQ(s[34] | s[35] << 8, vzt::fletcher16(s, 34));
    EXPECT_EQ(memcmp(s + 36, f.data.data(), 8), 0);
    // The second header starts after the first header and its 8 data bytes: 36 + 8 = 44.
    const uint8_t *h2 = s + 44; // second chunk: counter 1, length 2, no boundary
    EXPECT_EQ(h2[2], 1);
    EXPECT_EQ(h2[4], 2);
    EXPECT_EQ(h2[32], 0);
    EXPECT_EQ(h2[28] | h2[29] << 8 | h2[30] << 16 | h2[31] << 24, 0) << "no whole word";
    // The second chunk's data starts at 44 + 36 = 80 and holds the last two frame bytes, 9 and 10.
    EXPECT_EQ(s[80], 9);
    EXPECT_EQ(s[81], 10);

    // 50 ms is before the second frame is due at 100 ms. By 110 ms the whole 82-byte frame is
    // ready.
    EXPECT_EQ(cam.stream_ready(t0 + 0.05), 0u);
    EXPECT_EQ(cam.stream_ready(t0 + 0.11), 36u + 8 + 36 + 2);
}

// Closes the handle before exiting the context, because the handle belongs to that context.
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

// Reads the 60-byte status block with a 1 s timeout and returns the byte count or a libusb error
// code.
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
    // A second, foreign device, so the listing holds two entries and the search must pick the
    // camera by vendor and product id.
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
    // Freeing the list with unref set is allowed here because the open handle keeps its own
    // reference to the device.
    libusb_free_device_list(list, 1);
    unsigned char text[64];
    ASSERT_GT(libusb_get_string_descriptor_ascii(r.h, 2, text, sizeof text), 0);
    EXPECT_STREQ((char *)text, "EMU-M1-A");
    ASSERT_EQ(libusb_claim_interface(r.h, 0), 0);

    // parameter set, then get: the device answers from its store
    uint8_t item[20] = {12, 4, 30, 0, 0, 0};
    // Value 3 sends a parameter set. Status byte 0 is 0 on success, and bytes 1 and 2 echo the
    // request and value.
    ASSERT_EQ(libusb_control_transfer(r.h, 0x22, kReqDev, 3, 0, item, 20, 1000), 20);
    uint8_t st[60];
    ASSERT_EQ(status(r.h, st), 60);
    EXPECT_EQ(st[0], 0x00);
    EXPECT_EQ(st[1], kReqDev);
    EXPECT_EQ(st[2], 3);
    uint8_t get[20] = {12};
    // Value 4 asks for a get. After the status read, the answer comes back by an IN transfer on
    // the same request.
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
    // The stall is injected for one status read only: that read fails with a pipe error and the
    // next one succeeds.
    cam.inject({emucam::Ep::CtrlIn, emucam::Act::Stall, kReqStatus});
    EXPECT_EQ(status(r.h, st), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(status(r.h, st), 60);
}

} // namespace
