// USB transport, control side: listing, opening, reset, and the command
// protocol (parameters, registers, status block), through real libusb
// against the emulated camera.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "base/vz_util.h"
#include "emucam_fixture.h"
#include "usb_timing.h"

namespace {

using emucam::Act;
using emucam::CmdLog;
using emucam::Ep;
using emucam::Fault;
using vzt::secs_since;

// Fixture helpers. camera() adds an emulated camera whose parameter 3 holds its product string.
// product_of() reads that parameter back through the transport, so a test can tell which camera a
// record actually opened.
class UsbCmd : public vzt::UsbCamTest {
protected:
    // The product parameter tells the cameras apart.
    emucam::UsbCamera &camera(uint8_t port, uint8_t addr, const char *product,
                              unsigned speed = 480)
    {
        emucam::DeviceSpec s;
        s.port = port, s.addr = addr, s.speed_mbps = speed, s.product = product;
        emucam::UsbCamera &c = add_camera(s);
        // The product is stored without its terminator, with strlen as the value length;
        // product_of bounds its read for that reason.
        c.with([&](emucam::Camera &cam) { cam.set_param(3, product, (uint8_t)strlen(product)); });
        return c;
    }

    std::string product_of(vezor_ll_dev_t *ll)
    {
        vezor_ll_param_item_t it = {};
        it.param_id = 3;
        // On failure it returns "<failed>", which no product equals, so an EXPECT_EQ against a
        // name fails with a readable value.
        if (!usb_ll_ops.param_get(ll, &it, 1))
            return "<failed>";
        // The read is bounded at 18 bytes, the size of a parameter value, because a product that
        // fills the field carries no terminator.
        return std::string(it.param_val.info_product, strnlen(it.param_val.info_product, 18));
    }
};

// Three cameras sit on ports 1 to 3, the third exposing its camera interface second. A foreign
// device sits on port 4 and must not be counted, so the listing returns exactly 3 of the 8 slots.
TEST_F(UsbCmd, ListingFindsEveryCameraWithItsPlaceAndStrings)
{
    camera(1, 2, "EMU-M1-A");
    camera(2, 5, "EMU-M2-B", 12);
    emucam::DeviceSpec odd; // the camera's interface comes second
    odd.port = 3, odd.addr = 7, odd.product = "EMU-M3-C", odd.same_dir_iface_first = true;
    add_camera(odd).with([](emucam::Camera &c) { c.set_param(3, "EMU-M3-C", 8); });
    tb_->add_other(0x0781, 0x5581, 1, 4, 9);

    // The capacity is larger than the count, so the return value is the number found, not the
    // number of slots.
    vezor_ll_dev_t e[8];
    ASSERT_EQ(usb_ll_ops.dev_list(e, 8), 3);
    struct Want {
        uint8_t port, addr, speed;
        const char *product;
    } want[] = {{1, 2, 3, "EMU-M1-A"}, {2, 5, 2, "EMU-M2-B"}, {3, 7, 3, "EMU-M3-C"}};
    for (const Want &w : want) {
        const vezor_ll_dev_t *hit = nullptr;
        // The listing order is not asserted, so each expected camera is matched by its port
        // number.
        for (int i = 0; i < 3; i++)
            if (e[i].if_info.info.usb.usb_port_num == w.port)
                hit = &e[i];
        ASSERT_TRUE(hit) << w.product;
        const vezor_dev_if_info_usb &u = hit->if_info.info.usb;
        EXPECT_EQ(hit->if_info.type, DEV_IF_USB);
        EXPECT_EQ(hit->init_flag, 1);
        EXPECT_EQ(hit->ops, &usb_ll_ops);
        EXPECT_EQ(u.usb_bus_num, 1);
        EXPECT_EQ(u.usb_dev_addr, w.addr);
        EXPECT_EQ(u.usb_speed, w.speed);
        EXPECT_STREQ(u.product, w.product);
        EXPECT_STREQ(u.vendor, "Emucam Works");
    }
    // The interface with two endpoints in the same direction is skipped with this log line, yet
    // the camera behind it is still listed through its other interface.
    EXPECT_NE(log_text().find("skip interface with two endpoints of the same direction"),
              std::string::npos);
    // The capacity caps the result: one slot gives 1, and zero slots give 0.
    EXPECT_EQ(usb_ll_ops.dev_list(e, 1), 1);
    EXPECT_EQ(usb_ll_ops.dev_list(e, 0), 0);

    // the camera behind its second interface opens and answers
    vezor_ll_dev_t *ll = record();
    // The listed entry for port 3 is copied into a record the fixture owns, and that record is
    // then opened.
    for (int i = 0; i < 3; i++)
        if (e[i].if_info.info.usb.usb_port_num == 3)
            *ll = e[i];
    ASSERT_TRUE(usb_ll_ops.dev_open(ll));
    EXPECT_EQ(product_of(ll), "EMU-M3-C");
}

// An open matches the record's bus and port; 0xFF stands for any address. A mismatched address or
// an empty port fails the open and leaves priv null. A success sets priv, keeps the record's
// address as given, and reports speed code 3 for the default 480 Mbps camera.
TEST_F(UsbCmd, OpensTheCameraTheRecordNames)
{
    camera(1, 2, "EMU-M1-A");
    camera(2, 5, "EMU-M2-B");
    const struct {
        int line;
        uint8_t port, addr;
        const char *want; // null: the open fails
    } rows[] = {
        {__LINE__, 2, 5, "EMU-M2-B"},
        {__LINE__, 1, 2, "EMU-M1-A"},
        {__LINE__, 2, 0xFF, "EMU-M2-B"}, // any address on that port
        {__LINE__, 2, 2, nullptr},       // address of the other camera
        {__LINE__, 4, 0xFF, nullptr},    // nothing on that port
    };
    for (const auto &r : rows) {
        vezor_ll_dev_t *ll = record(DEV_IF_USB);
        // init_flag is set to 1, as a listed record would have it.
        ll->init_flag = 1;
        ll->if_info.info.usb.usb_bus_num = 1;
        ll->if_info.info.usb.usb_port_num = r.port;
        ll->if_info.info.usb.usb_dev_addr = r.addr;
        const bool ok = usb_ll_ops.dev_open(ll);
        ASSERT_EQ(ok, r.want != nullptr) << "line " << r.line;
        EXPECT_EQ(ll->priv != nullptr, ok) << "line " << r.line;
        if (!ok)
            continue;
        EXPECT_EQ(product_of(ll), r.want) << "line " << r.line;
        // The address is not rewritten to the camera's real one, so even the 0xFF row reads back
        // 0xFF.
        EXPECT_EQ(ll->if_info.info.usb.usb_dev_addr, r.addr) << "line " << r.line;
        EXPECT_EQ(ll->if_info.info.usb.usb_speed, 3) << "line " << r.line;
        usb_ll_ops.dev_close(ll);
        // Close clears priv, which is what later commands test to refuse a closed record.
        EXPECT_EQ(ll->priv, nullptr);
    }
    // another interface type is not the USB transport's
    vezor_ll_dev_t *file = record(DEV_IF_FILE);
    // A record of another interface type is refused without touching priv.
    EXPECT_FALSE(usb_ll_ops.dev_open(file));
    EXPECT_EQ(file->priv, nullptr);
}

// A 12 Mbps camera opens with speed code 2 and a warning. After DEV_RST_USB the same record is
// reopened in place at 480 Mbps (code 3) on the same port. The first command after the reset is
// request 0xC0, value 0, with data 3,0,0,0, and no 0xB0 status read follows it.
TEST_F(UsbCmd, FullSpeedCameraWarnsAndComesBackAfterUsbReset)
{
    emucam::DeviceSpec s;
    s.speed_mbps = 12, s.speed_after_reset = 480;
    emucam::UsbCamera &cam = add_camera(s);
    vezor_ll_dev_t *ll = open_first();
    ASSERT_TRUE(ll);
    EXPECT_EQ(ll->if_info.info.usb.usb_speed, 2);
    EXPECT_NE(log_text().find("not in HS mode"), std::string::npos);

    // The camera's command log is cleared here, so log[0] is the first command the reset sends.
    cam.with([](emucam::Camera &c) { c.clear_log(); });
    ASSERT_TRUE(usb_ll_ops.dev_reset(ll, DEV_RST_USB));
    ASSERT_NE(ll->priv, nullptr);
    EXPECT_EQ(ll->if_info.info.usb.usb_speed, 3);
    EXPECT_EQ(ll->if_info.info.usb.usb_port_num, 1);
    const std::vector<CmdLog> log = cam.with([](emucam::Camera &c) { return c.log(); });
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(log[0].request, 0xC0);
    EXPECT_EQ(log[0].value, 0);
    EXPECT_EQ(log[0].data, (std::vector<uint8_t>{3, 0, 0, 0}));
    EXPECT_TRUE(log.size() == 1 || log[1].request != 0xB0) << "no status read after a USB reset";
    vezor_ll_param_item_t it = {};
    EXPECT_TRUE(usb_ll_ops.param_get(ll, &it, 1)) << "usable after the reopen";

    // a reset of another target is an ordinary command with its status
    cam.with([](emucam::Camera &c) { c.clear_log(); });
    // A DEV_RST_CAM0 reset goes out as a command whose status is read: fail_next makes the next
    // one report failure.
    EXPECT_TRUE(usb_ll_ops.dev_reset(ll, DEV_RST_CAM0));
    cam.with([](emucam::Camera &c) { c.fail_next("cannot reset"); });
    EXPECT_FALSE(usb_ll_ops.dev_reset(ll, DEV_RST_CAM0));
}

// Each parameter item is 20 bytes: id, length and an 18-byte value, with the second item's id at
// byte 20. Three items therefore take two commands, of 40 and 20 bytes. For a get, each command is
// four transfers (0xC0 out, 0xB0 status, 0xC0 in, 0xB0 status), 8 in all.
TEST_F(UsbCmd, ParameterBatchesGoTwoItemsPerCommand)
{
    emucam::UsbCamera &cam = add_camera();
    vezor_ll_dev_t *ll = open_first();
    ASSERT_TRUE(ll);
    // The bytes are little-endian: 0xE8,0x03 is 1000, and 0x00,0x1B,0xB7,0x00 is 0x00B71B00, which
    // is 12000000.
    const uint8_t fps[18] = {30}, intg[18] = {0xE8, 0x03}, freq[18] = {0x00, 0x1B, 0xB7, 0x00};
    cam.with([&](emucam::Camera &c) {
        c.set_param(12, fps, 4);
        c.set_param(13, intg, 2);
        c.set_param(1, freq, 4);
        c.clear_log();
    });
    vezor_ll_param_item_t it[3] = {};
    it[0].param_id = 12, it[1].param_id = 13, it[2].param_id = 1;
    // The value is filled with 0x5A and given length 9. The get still sends zeros and replaces
    // both fields with the camera's length 2 and value.
    memset(&it[1].param_val, 0x5A, 18); // not sent, overwritten
    it[1].param_val_len = 9;
    ASSERT_TRUE(usb_ll_ops.param_get(ll, it, 3));
    EXPECT_EQ(it[0].param_id, 12);
    EXPECT_EQ(it[0].param_val_len, 4);
    EXPECT_EQ(vz_rd_u32le(&it[0].param_val), 30u); // frame_rate.fps
    EXPECT_EQ(it[1].param_val_len, 2);
    EXPECT_EQ(vz_rd_u16le(&it[1].param_val), 1000); // intg.intg_us
    // Bytes past the two-byte value come back zero, not as the 0x5A fill.
    EXPECT_EQ(it[1].param_val.raw[5], 0);
    EXPECT_EQ(vz_rd_u32le(&it[2].param_val), 12000000u); // mod_freq

    const std::vector<CmdLog> got = cam.with([](emucam::Camera &c) { return c.log(); });
    const struct {
        uint8_t req;
        bool in;
        uint16_t len;
    } want[] = {{0xC0, false, 40}, {0xB0, true, 60}, {0xC0, true, 40}, {0xB0, true, 60},
                {0xC0, false, 20}, {0xB0, true, 60}, {0xC0, true, 20}, {0xB0, true, 60}};
    ASSERT_EQ(got.size(), 8u);
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(got[i].request, want[i].req) << i;
        EXPECT_EQ(got[i].in, want[i].in) << i;
        EXPECT_EQ(got[i].length, want[i].len) << i;
        // Get commands carry value 4; set commands carry value 3.
        if (got[i].request == 0xC0) {
            EXPECT_EQ(got[i].value, 4) << i;
        }
    }
    // the get request carries ids and zero values
    EXPECT_EQ(got[0].data[20], 13);
    // Bytes 22 to 39 are the second item's value field, all zero in the request.
    for (int b = 22; b < 40; b++)
        EXPECT_EQ(got[0].data[b], 0) << b;

    // set: one status read per command
    cam.with([](emucam::Camera &c) { c.clear_log(); });
    // A set of the same three items takes 40- and 20-byte commands, each followed by one 0xB0
    // status read: 4 transfers. Item 1 keeps the length 2 and value the get returned.
    vz_wr_u32le(&it[0].param_val, 15);
    it[2].param_val_len = 4;
    vz_wr_u32le(&it[2].param_val, 24000000);
    ASSERT_TRUE(usb_ll_ops.param_set(ll, it, 3));
    cam.with([](emucam::Camera &c) {
        const auto &l = c.log();
        ASSERT_EQ(l.size(), 4u);
        EXPECT_EQ(l[0].length, 40);
        EXPECT_EQ(l[0].value, 3);
        EXPECT_EQ(l[1].request, 0xB0);
        EXPECT_EQ(l[2].length, 20);
        EXPECT_EQ(l[3].request, 0xB0);
        uint8_t len, v[18];
        ASSERT_TRUE(c.param(1, &len, v));
        EXPECT_EQ(v[0] | v[1] << 8 | v[2] << 16 | v[3] << 24, 24000000);
        ASSERT_TRUE(c.param(12, &len, v));
        EXPECT_EQ(v[0], 15);
    });
    // An empty batch succeeds for get but fails for set.
    EXPECT_TRUE(usb_ll_ops.param_get(ll, it, 0));
    EXPECT_FALSE(usb_ll_ops.param_set(ll, it, 0));
}

// Registers go 14 per command, so 30 words split 14, 14 and 2. That gives 56, 56 and 8 bytes, at
// addresses base, base+14 and base+28; the address advances by words, not bytes. The 7-byte header
// is the target byte, a u32 address and a u16 byte count.
TEST_F(UsbCmd, RegistersGoFourteenPerCommand)
{
    emucam::UsbCamera &cam = add_camera();
    vezor_ll_dev_t *ll = open_first();
    ASSERT_TRUE(ll);
    const uint32_t base = 0x1000;
    uint32_t w[30], r[30] = {};
    for (int i = 0; i < 30; i++)
        w[i] = 0xA5000000u + (uint32_t)i * 0x01010101u;
    cam.with([](emucam::Camera &c) { c.clear_log(); });
    ASSERT_TRUE(usb_ll_ops.reg_write(ll, DEV_REG_CAM0, base, w, 30));
    ASSERT_TRUE(usb_ll_ops.reg_read(ll, DEV_REG_CAM0, base, r, 30));
    for (int i = 0; i < 30; i++) {
        EXPECT_EQ(r[i], w[i]) << i;
        EXPECT_EQ(cam.with([&](emucam::Camera &c) { return c.reg(DEV_REG_CAM0, base + i); }),
                  w[i]);
    }
    const std::vector<CmdLog> log = cam.with([](emucam::Camera &c) { return c.log(); });
    // write: 3 x (data, status); read: 3 x (header, status, values, status)
    ASSERT_EQ(log.size(), 6u + 12u);
    const uint32_t addr[3] = {base, base + 14, base + 28};
    const uint16_t nbytes[3] = {56, 56, 8};
    for (int k = 0; k < 3; k++) {
        const CmdLog &wr = log[(size_t)(2 * k)];
        // The reads begin after the 6 write transfers, four per chunk, with the values transfer
        // two places after each header.
        const CmdLog &rd = log[(size_t)(6 + 4 * k)];
        for (const CmdLog *c : {&wr, &rd}) {
            ASSERT_GE(c->data.size(), 7u);
            EXPECT_EQ(c->data[0], DEV_REG_CAM0);
            EXPECT_EQ(vz_rd_u32le(&c->data[1]), addr[k]);
            EXPECT_EQ(vz_rd_u16le(&c->data[5]), nbytes[k]);
        }
        EXPECT_EQ(wr.length, 7 + nbytes[k]);
        EXPECT_EQ(rd.length, 7);
        EXPECT_EQ(log[(size_t)(6 + 4 * k + 2)].length, nbytes[k]);
    }
    EXPECT_TRUE(usb_ll_ops.reg_read(ll, DEV_REG_CAM0, base, r, 0));
}

// Every way a command can end, on one parameter set. Each row tells its end
// by what the library logs, not by how long it took: only the busy row runs
// under the real control bound, which is what gives that status up.
TEST_F(UsbCmd, CommandOutcomes)
{
    emucam::UsbCamera &cam = add_camera();
    vezor_ll_dev_t *ll = open_first();
    ASSERT_TRUE(ll);
    enum Setup { None, Busy3, BusyForever, WrongEcho, ErrorText, Fault_ };
    const struct {
        int line;
        Setup setup;
        Fault fault;
        bool ok;
        const char *log;    // expected in the log, or null
        const char *absent; // must not be in the log, or null
    } rows[] = {
        {__LINE__, None, {}, true, nullptr, nullptr},
        {__LINE__, Busy3, {}, true, nullptr, "still busy"},
        {__LINE__, WrongEcho, {}, false, "is not as expect(t=0xc0,v=0x3)", nullptr},
        {__LINE__, ErrorText, {}, false, "[usb_ll_check_last_cmd]lens cap on", nullptr},
        {__LINE__, BusyForever, {}, false, "still busy", nullptr},
        {__LINE__, Fault_, {Ep::CtrlIn, Act::Short, 0xB0, 10}, false, "exe usb cmd failed", nullptr},
        {__LINE__, Fault_, {Ep::CtrlOut, Act::Stall, 0xC0}, false, "LIBUSB_ERROR_PIPE", nullptr},
        {__LINE__, Fault_, {Ep::CtrlOut, Act::Overflow, 0xC0}, false, "LIBUSB_ERROR_OVERFLOW", nullptr},
        // the camera never answers: libusb's own 1 s time-out ends it, long
        // before the (raised) bound would
        {__LINE__, Fault_, {Ep::CtrlIn, Act::Hold, 0xB0}, false, "LIBUSB_ERROR_TIMEOUT",
         "control transfer timeout"},
    };
    for (const auto &r : rows) {
        // Only the BusyForever row runs under the real bound USB_LL_WAIT_MS; the others run under
        // the raised bound, so it never ends them.
        set_ctrl_bound_ms(r.setup == BusyForever ? USB_LL_WAIT_MS : kRaisedCtrlBoundMs);
        cam.with([&](emucam::Camera &c) {
            if (r.setup == Busy3)
                c.busy_reads(3);
            if (r.setup == BusyForever)
                c.busy_reads(-1);
            if (r.setup == WrongEcho)
                c.wrong_echo_next();
            if (r.setup == ErrorText)
                c.fail_next("lens cap on");
        });
        if (r.setup == Fault_)
            cam.inject(r.fault);
        vezor_ll_param_item_t it = {};
        it.param_id = 12;
        it.param_val_len = 4;
        // Only the log written during this row's command is searched.
        const size_t log_before = log_text().size();
        EXPECT_EQ(usb_ll_ops.param_set(ll, &it, 1), r.ok) << "line " << r.line;
        const std::string log = log_text().substr(log_before);
        if (r.log) {
            EXPECT_NE(log.find(r.log), std::string::npos) << "line " << r.line;
        }
        if (r.absent) {
            EXPECT_EQ(log.find(r.absent), std::string::npos) << "line " << r.line;
        }
        // The bound, the busy reads and the faults are reset, and a plain set must then succeed,
        // so no outcome leaves the record unusable.
        set_ctrl_bound_ms(kRaisedCtrlBoundMs);
        cam.with([](emucam::Camera &c) { c.busy_reads(0); });
        cam.clear_faults();
        EXPECT_TRUE(usb_ll_ops.param_set(ll, &it, 1)) << "usable again, line " << r.line;
    }
}

// A camera that also speaks the binary data transfer's information request.
class DataCamera : public emucam::Camera {
protected:
    // Only request 0xCC with value 0 is handled here; anything else goes to the base camera, where
    // value 9 fails. A write stores its first byte as the type. A read of 8 or more bytes returns
    // that type at byte 0, 7 at byte 2 and 0x10 at byte 4, with zeros elsewhere.
    bool on_command(uint8_t req, uint16_t value, bool in, const uint8_t *data, uint16_t len,
                    std::vector<uint8_t> *out) override
    {
        if (req != 0xCC || value != 0)
            return Camera::on_command(req, value, in, data, len, out);
        if (!in) {
            // An empty write stores type 0.
            type_ = len ? data[0] : 0;
            return true;
        }
        out->assign(len, 0);
        if (len >= 8) {
            (*out)[0] = type_;
            (*out)[2] = 7;    // version
            (*out)[4] = 0x10; // size 16
        }
        return true;
    }

private:
    // The type byte from the last write, echoed by later reads.
    uint8_t type_ = 0;
};

TEST_F(UsbCmd, ExeCmdWritesReadsAndGivesUpAfterTwoSeconds)
{
    emucam::UsbCamera &cam = add_camera({}, std::make_unique<DataCamera>());
    vezor_ll_dev_t *ll = open_first();
    ASSERT_TRUE(ll);
    uint8_t info[16] = {2};
    // With 0 as the second argument the call both writes info and reads the reply into it. The
    // echoed type 2 at byte 0 shows the write came first, and 7 and 0x10 show the read overwrote
    // the buffer.
    ASSERT_TRUE(usb_ll_ops.exe_cmd(ll, 0, 0xCC, 0, info, sizeof info, 1000));
    EXPECT_EQ(info[0], 2);
    EXPECT_EQ(info[2], 7);
    EXPECT_EQ(info[4], 0x10);
    EXPECT_TRUE(usb_ll_ops.exe_cmd(ll, 1, 0xCC, 0, info, sizeof info, 1000));
    EXPECT_FALSE(usb_ll_ops.exe_cmd(ll, 1, 0xCC, 9, info, sizeof info, 1000)) << "unknown";

    // a 50 s time-out is not waited for: the wait is bounded at 2 s, the
    // transfer is cancelled and freed by its own completion
    set_ctrl_bound_ms(USB_LL_WAIT_MS);
    cam.inject({Ep::CtrlOut, Act::Hold, 0xCC});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(usb_ll_ops.exe_cmd(ll, 1, 0xCC, 0, info, sizeof info, 50000));
    const double s = secs_since(t0);
    EXPECT_GE(s, 1.9);
    EXPECT_LT(s, 45) << "ended by the bound, not by the transfer's own 50 s";
    EXPECT_NE(log_text().find("control transfer timeout"), std::string::npos);
    EXPECT_NE(log_text().find("exe usb cmd failed: LIBUSB_ERROR_TIMEOUT"), std::string::npos);
    EXPECT_TRUE(usb_ll_ops.exe_cmd(ll, 1, 0xCC, 0, info, sizeof info, 1000)) << "usable again";
    EXPECT_EQ(cam.stats().discards, 1u);
}

// The cancel at the bound may complete the transfer (as cancelled) before
// the wait marks it given up: the command still timed out, and says so. The
// seam holds the cancel's return until that completion has run.
TEST_F(UsbCmd, ACommandCancelledAtTheBoundIsATimeOutWhateverTheTiming)
{
    // The slow-cancel seam is set before the open and cleared before the final command.
    set_ctrl_bound_ms(USB_LL_WAIT_MS);
    usb_ll_set_slow_cancel_for_test(true);
    emucam::UsbCamera &cam = add_camera({}, std::make_unique<DataCamera>());
    vezor_ll_dev_t *ll = open_first();
    ASSERT_TRUE(ll);
    uint8_t info[16] = {2};
    cam.inject({Ep::CtrlOut, Act::Hold, 0xCC});
    const size_t log_before = log_text().size();
    EXPECT_FALSE(usb_ll_ops.exe_cmd(ll, 1, 0xCC, 0, info, sizeof info, 50000));
    const std::string log = log_text().substr(log_before);
    EXPECT_NE(log.find("control transfer timeout !"), std::string::npos) << log;
    EXPECT_NE(log.find("exe usb cmd failed: LIBUSB_ERROR_TIMEOUT"), std::string::npos) << log;
    // The cancelled completion must not surface as an I/O error; the command reports a time-out.
    EXPECT_EQ(log.find("LIBUSB_ERROR_IO"), std::string::npos) << log;
    EXPECT_EQ(cam.stats().discards, 1u);
    usb_ll_set_slow_cancel_for_test(false);
    EXPECT_TRUE(usb_ll_ops.exe_cmd(ll, 1, 0xCC, 0, info, sizeof info, 1000)) << "usable again";
}

TEST_F(UsbCmd, ClosedRecordsFailEveryCommand)
{
    add_camera();
    vezor_ll_dev_t *ll = open_first();
    ASSERT_TRUE(ll);
    usb_ll_ops.dev_close(ll);
    ASSERT_EQ(ll->priv, nullptr);
    vezor_ll_param_item_t it = {};
    uint32_t v = 0;
    EXPECT_FALSE(usb_ll_ops.param_get(ll, &it, 1));
    EXPECT_FALSE(usb_ll_ops.param_set(ll, &it, 1));
    EXPECT_FALSE(usb_ll_ops.reg_read(ll, 1, 0, &v, 1));
    EXPECT_FALSE(usb_ll_ops.exe_cmd(ll, 1, 0xCC, 0, &v, 4, 100));
    EXPECT_FALSE(usb_ll_ops.dev_reset(ll, DEV_RST_CAM0));
    // A closed record fails every command; tx_data returns -4 rather than false.
    EXPECT_EQ(usb_ll_ops.tx_data(ll, &v, 4), -4);
    // A second close only logs the warning searched for below.
    usb_ll_ops.dev_close(ll); // twice: a warning, nothing else
    EXPECT_NE(log_text().find("device no need to closed"), std::string::npos);
}

} // namespace
