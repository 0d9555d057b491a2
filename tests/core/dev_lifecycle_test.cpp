// Device open, close, URIs, listing and reset against the scripted camera
// and the scripted chip driver.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/vz_priv.h"
#include "vezor.h"
#include "vz_test_util.h"
#include "vzt_fake_drv.h"
#include "vzt_fake_ll.h"
#include "log_capture.h"

namespace {

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { vezor_init(""); }
    void TearDown() override { vezor_uninit(); }

    static vezor_dev_t usb_record(uint8_t bus, uint8_t port, uint8_t addr)
    {
        vezor_dev_t d = {};
        d.if_info.type = DEV_IF_USB;
        d.if_info.info.usb.usb_bus_num = bus;
        d.if_info.info.usb.usb_port_num = port;
        d.if_info.info.usb.usb_dev_addr = addr;
        d.init_flag = 1;
        return d;
    }

    vzt::FakeLL ll_;
    vzt::FakeDrvRows rows_;
};

TEST_F(Lifecycle, OpenReadsTheIdentityIntoRecordAndInformation)
{
    vzt::TempDir dir;
    vezor_path_set((dir.path() + "/").c_str());
    rows_.drv().n_freqs = 40; // more than the list holds
    rows_.drv().freqs[0] = 60000000;
    vezor_dev_t d = usb_record(1, 2, 3);
    ASSERT_EQ(vezor_dev_open(&d), &d);

    // One batch of the seven identity items, in order.
    const uint8_t ids[] = {2, 3, 5, 6, 7, 4, 8};
    ASSERT_EQ(ll_.cam().gets.size(), 7u);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(ll_.cam().gets[(size_t)i].param_id, ids[i]) << i;

    EXPECT_STREQ(d.vendor, "VEZOR");
    EXPECT_STREQ(d.product, "A-T1-B");
    EXPECT_STREQ(d.serial, "123456789ABCDEF00F0F0F0F");
    // High word: XOR of the serial words; low word: part, wafer, chip.
    EXPECT_EQ(d.dev_id, 0x8787878712345678ull);
    EXPECT_EQ(d.version.ver.hw_ver, 0x0102);
    EXPECT_EQ(d.version.ver.hw2_ver, 0x0708);
    EXPECT_EQ(d.expath, vezor_path_get());
    EXPECT_EQ(d.if_info.info.usb.usb_speed, 3);

    vezor_dev_info_t info;
    ASSERT_EQ(vezor_dev_get_info(&d, &info), &info);
    EXPECT_EQ(info.desc.product, d.product);
    EXPECT_EQ(info.desc.serial, d.serial);
    EXPECT_EQ(info.id.dev_id, d.dev_id);
    EXPECT_EQ(info.id.serial[2], 0x0F0F0F0Fu);
    EXPECT_STREQ(info.id.uri, "usb://001:002:003");
    EXPECT_EQ(info.ver.sw_ver, 0x0304);
    EXPECT_EQ(info.cap.max_frame_width, 320);
    EXPECT_EQ(info.cap.max_fps, 30);
    EXPECT_EQ(info.chip.uniq_id, 0x12000000u); // serial word 0 ^ (chip | wafer << 16)
    EXPECT_EQ(std::memcmp(info.chip.name, "test chip driver", 16), 0);
    EXPECT_EQ(info.calib.flag, 1);
    EXPECT_EQ(info.calib.fsize, 4096u);
    EXPECT_EQ(info.calib.data_fpath, d.expath);
    EXPECT_EQ(info.calib.n_freq, 37u);
    EXPECT_EQ(info.calib.freq_list[0], 60000000u);

    char name[256];
    EXPECT_EQ(vz_priv_get_param_absolute_name(&d, name, sizeof name), name);
    EXPECT_EQ(std::string(name), dir.path() + "/vezor_param_301989888.bin");
    char small[6];
    ASSERT_NE(vz_priv_get_param_absolute_name(&d, small, sizeof small), nullptr);
    EXPECT_EQ(std::string(small), dir.path().substr(0, 4)); // size - 2 characters
    EXPECT_EQ(vz_priv_get_param_id(&d), 0x12000000u);

    EXPECT_EQ(rows_.drv().calls, (std::vector<std::string>{"init", "calib_load 0 0 2"}));
    vezor_dev_close(&d);
    EXPECT_EQ(d.handler, nullptr);
    EXPECT_EQ(d.lock, nullptr);
    EXPECT_EQ(rows_.drv().calls.back(), "uninit");
    EXPECT_EQ(ll_.cam().n_close, 1);
    EXPECT_EQ(ll_.cam().n_cap_stop, 1); // a device that never captured is stopped first
    EXPECT_EQ(vz_priv_get_param_absolute_name(&d, name, sizeof name), nullptr);
    vezor_path_set("");
}

TEST_F(Lifecycle, EveryOpenFailureLeavesTheRecordClosed)
{
    struct {
        int line;
        std::function<void()> setup;
        int transport_closes;
    } rows[] = {
        {__LINE__, [&] { ll_.cam().fail_open = true; }, 0},
        {__LINE__, [&] { ll_.cam().fail_param_get = true; }, 1},
        {__LINE__, [&] { ll_.cam().product = "A-ZZ-B"; }, 1},
        {__LINE__, [&] { ll_.cam().product = "A-T1"; }, 1},
        {__LINE__, [&] { rows_.drv().init_ok = false; }, 1},
        {__LINE__, [&] { ll_.cam().product = "A-T0-B"; }, 1}, // a driver without init
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        ll_.cam() = vzt::FakeCam();
        rows_.drv() = vzt::FakeDrv();
        r.setup();
        vezor_dev_t d = usb_record(1, 2, 3);
        EXPECT_EQ(vezor_dev_open(&d), nullptr);
        EXPECT_EQ(d.handler, nullptr);
        EXPECT_EQ(d.lock, nullptr);
        EXPECT_EQ(ll_.cam().n_close, r.transport_closes);
        // The library's own records (and file names) go too: AddressSanitizer
        // reports a leak otherwise.
        EXPECT_EQ(vezor_dev_open_by_uri("usb://1:2"), nullptr);
        EXPECT_EQ(vezor_dev_open_by_uri("file://rec.oni"), nullptr);
    }
    // A failed driver init gave its row back.
    ll_.cam() = vzt::FakeCam();
    rows_.drv() = vzt::FakeDrv();
    vezor_dev_t d = usb_record(1, 2, 3);
    ASSERT_EQ(vezor_dev_open(&d), &d);
    vezor_dev_close(&d);
}

TEST_F(Lifecycle, CalibrationLoadFailureIsLoggedAndTheOpenGoesOn)
{
    rows_.drv().calib_load_result = -1;
    vezor_dev_t d = usb_record(1, 2, 3);
    std::string log;
    {
        vzt::LogCapture cap(LOG_LEVEL_ERROR);
        ASSERT_EQ(vezor_dev_open(&d), &d);
        log = cap.text();
    }
    EXPECT_NE(log.find("Load calibration data failed"), std::string::npos) << log;
    vezor_dev_close(&d);
}

TEST_F(Lifecycle, ASecondDeviceOnABusyDriverRowIsRefused)
{
    vezor_dev_t a = usb_record(1, 2, 3);
    vezor_dev_t b = usb_record(1, 4, 5);
    ASSERT_EQ(vezor_dev_open(&a), &a);
    std::string log;
    {
        vzt::LogCapture cap(LOG_LEVEL_ERROR);
        EXPECT_EQ(vezor_dev_open(&b), nullptr);
        log = cap.text();
    }
    EXPECT_NE(log.find("already serves another device"), std::string::npos) << log;
    EXPECT_EQ(b.handler, nullptr);
    EXPECT_EQ(rows_.row("T1")->dev, &a); // the first device's driver state is untouched
    EXPECT_EQ(rows_.drv().calls, (std::vector<std::string>{"init", "calib_load 0 0 2"}));

    vezor_dev_close(&a);
    ASSERT_EQ(vezor_dev_open(&b), &b);
    EXPECT_EQ(rows_.row("T1")->dev, &b);
    vezor_dev_close(&b);
}

TEST_F(Lifecycle, UrisBuildTheRecordOrAreRefused)
{
    const std::string p256(256, 'p'), p257(257, 'p'), p300(300, 'p');
    struct {
        int line;
        std::string uri;
        bool ok;
        vezor_dev_if_e type;
        unsigned a, b, c; // USB bus, port, address; ETH cid, token
        std::string text; // file name or ETH address
    } rows[] = {
        {__LINE__, "usb://1:2", true, DEV_IF_USB, 1, 2, 255, ""},
        {__LINE__, "USB://1:2:3", true, DEV_IF_USB, 1, 2, 3, ""},
        {__LINE__, "usb://255:255:254", true, DEV_IF_USB, 255, 255, 254, ""},
        {__LINE__, "file://rec.oni", true, DEV_IF_FILE, 0, 0, 0, "rec.oni"},
        {__LINE__, "rec.oni", true, DEV_IF_FILE, 0, 0, 0, "rec.oni"},
        {__LINE__, "/data/rec.oni", true, DEV_IF_FILE, 0, 0, 0, "/data/rec.oni"},
        {__LINE__, "file://a b.oni", true, DEV_IF_FILE, 0, 0, 0, "a b.oni"},
        {__LINE__, p256, true, DEV_IF_FILE, 0, 0, 0, p256},
        {__LINE__, "eth://7:99@10.0.0.1", true, DEV_IF_ETH, 7, 99, 0, "10.0.0.1"},
        {__LINE__, "eth://7@192.168.100.200", true, DEV_IF_ETH, 7, 0, 0, "192.168.100.200"},
        {__LINE__, "usb://x", false, DEV_IF_NONE, 0, 0, 0, ""},
        {__LINE__, "usb://1", false, DEV_IF_NONE, 0, 0, 0, ""},
        {__LINE__, "usb:1:2", false, DEV_IF_NONE, 0, 0, 0, ""},
        {__LINE__, "usb://1:2:300", false, DEV_IF_NONE, 0, 0, 0, ""},
        {__LINE__, "usb://256:1", false, DEV_IF_NONE, 0, 0, 0, ""},
        {__LINE__, "usb://4294967297:1", false, DEV_IF_NONE, 0, 0, 0, ""},
        {__LINE__, "eth://7:99@0123456789abcdef", false, DEV_IF_NONE, 0, 0, 0, ""},
        {__LINE__, "eth://7:99", false, DEV_IF_NONE, 0, 0, 0, ""},
        {__LINE__, "eth://99999999999@1.2.3.4", false, DEV_IF_NONE, 0, 0, 0, ""},
        {__LINE__, "file://", false, DEV_IF_NONE, 0, 0, 0, ""},
        {__LINE__, "", false, DEV_IF_NONE, 0, 0, 0, ""},
        {__LINE__, ":x", false, DEV_IF_NONE, 0, 0, 0, ""},
        {__LINE__, p257, false, DEV_IF_NONE, 0, 0, 0, ""},
        {__LINE__, p300, false, DEV_IF_NONE, 0, 0, 0, ""},
        {__LINE__, "file://" + p300, false, DEV_IF_NONE, 0, 0, 0, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        int opens = ll_.cam().n_open;
        vezor_dev_t *d = vezor_dev_open_by_uri(r.uri.c_str());
        if (!r.ok) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(ll_.cam().n_open, opens); // refused before any transport saw it
            continue;
        }
        ASSERT_NE(d, nullptr);
        // What the transport was asked to open.
        const vezor_dev_if_info_t &seen = ll_.cam().opened.back();
        EXPECT_EQ(seen.type, r.type);
        EXPECT_EQ(d->init_flag, 1);
        EXPECT_EQ(d->alloc_flag, 1);
        if (r.type == DEV_IF_USB) {
            EXPECT_EQ(seen.info.usb.usb_bus_num, r.a);
            EXPECT_EQ(seen.info.usb.usb_port_num, r.b);
            EXPECT_EQ(seen.info.usb.usb_dev_addr, r.c);
        } else if (r.type == DEV_IF_FILE) {
            EXPECT_STREQ(seen.info.fil.fname, r.text.c_str());
        } else {
            EXPECT_EQ(seen.info.eth.cid, r.a);
            if (r.b) {
                EXPECT_EQ(seen.info.eth.token, r.b);
            }
            EXPECT_STREQ(reinterpret_cast<const char *>(seen.info.eth.addr), r.text.c_str());
        }
        vezor_dev_close(d); // frees the record and its file name
    }
}

TEST_F(Lifecycle, LogLinesNeverShowATokenAndUriTextFollowsTheRecord)
{
    std::string log;
    {
        vzt::LogCapture cap(LOG_LEVEL_TRACE);
        vezor_dev_t *d = vezor_dev_open_by_uri("eth://7:424242@10.0.0.1");
        ASSERT_NE(d, nullptr);
        vezor_dev_close(d);
        EXPECT_EQ(vezor_dev_open_by_uri("ETH://7:424242"), nullptr);
        EXPECT_EQ(vezor_dev_open_by_uri("eth:7:424242@"), nullptr);
        log = cap.text();
    }
    EXPECT_NE(log.find("open URI = eth://7:******@10.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("wrong URI: ETH://7:******"), std::string::npos) << log;
    EXPECT_EQ(log.find("424242"), std::string::npos) << log;

    char buf[64];
    vezor_dev_t r = {};
    r.init_flag = 1;
    r.if_info.type = DEV_IF_ETH;
    r.if_info.info.eth.cid = 7;
    r.if_info.info.eth.token = 99;
    std::memcpy(r.if_info.info.eth.addr, "0123456789abcdef", 16); // full field, no terminator
    EXPECT_STREQ(vezor_dev_get_uri(&r, buf, sizeof buf), "eth://7:99@0123456789abcdef");
    r.if_info.type = DEV_IF_USB;
    r.if_info.info.usb = {};
    r.if_info.info.usb.usb_bus_num = 1;
    EXPECT_STREQ(vezor_dev_get_uri(&r, buf, 8), "usb://0"); // cut to the buffer
    r.if_info.type = DEV_IF_NONE;
    EXPECT_EQ(vezor_dev_get_uri(&r, buf, sizeof buf), nullptr);
    r.if_info.type = DEV_IF_USB;
    r.init_flag = 0;
    EXPECT_EQ(vezor_dev_get_uri(&r, buf, sizeof buf), nullptr);
    EXPECT_EQ(vezor_dev_get_uri(nullptr, buf, sizeof buf), nullptr);
}

TEST_F(Lifecycle, DefaultRecordServesOneOpenWithoutARecord)
{
    vezor_dev_t *d = vezor_dev_open(nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ll_.cam().opened[0].type, DEV_IF_NONE); // the first device found
    EXPECT_EQ(d->if_info.type, DEV_IF_USB);           // as the transport completed it
    EXPECT_EQ(vezor_dev_open(nullptr), nullptr);      // still open
    vezor_dev_close(d);
    vezor_dev_t *again = vezor_dev_open(nullptr);
    EXPECT_EQ(again, d);
    vezor_dev_close(again);
}

TEST_F(Lifecycle, ReopeningAnOpenRecordClosesItFirst)
{
    vezor_dev_t d = usb_record(1, 2, 3);
    ASSERT_EQ(vezor_dev_open(&d), &d);
    ASSERT_EQ(vezor_dev_open(&d), &d);
    EXPECT_EQ(ll_.cam().n_close, 1);
    EXPECT_EQ(ll_.cam().n_open, 2);
    EXPECT_NE(d.handler, nullptr);
    vezor_dev_close(&d);
    EXPECT_EQ(ll_.cam().n_close, 2);

    // A library record of a replay file keeps its name through the reopen.
    vezor_dev_t *f = vezor_dev_open_by_uri("file://rec.oni");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(vezor_dev_open(f), f);
    EXPECT_STREQ(ll_.cam().opened.back().info.fil.fname, "rec.oni");
    EXPECT_STREQ(f->if_info.info.fil.fname, "rec.oni");
    vezor_dev_close(f);
}

TEST_F(Lifecycle, FullSpeedUsbIsResetAndReopenedWithinABound)
{
    struct {
        int line;
        std::deque<uint8_t> speeds;
        bool fail_reset;
        bool ok;
        int opens, resets;
    } rows[] = {
        {__LINE__, {}, false, true, 1, 0},
        {__LINE__, {2, 2}, false, true, 3, 2},       // high speed after two resets
        {__LINE__, {1, 2, 2, 2, 2}, false, true, 4, 3}, // bounded: goes on at low speed
        {__LINE__, {2}, true, false, 1, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        ll_.cam() = vzt::FakeCam();
        ll_.cam().speeds = r.speeds;
        ll_.cam().fail_reset = r.fail_reset;
        vezor_dev_t d = usb_record(1, 2, 3);
        EXPECT_EQ(vezor_dev_open(&d) == &d, r.ok);
        EXPECT_EQ(ll_.cam().n_open, r.opens);
        ASSERT_EQ((int)ll_.cam().resets.size(), r.resets);
        for (uint8_t t : ll_.cam().resets)
            EXPECT_EQ(t, DEV_RST_USB);
        // After a reset the device is looked for on its port at any address.
        for (size_t i = 1; i < ll_.cam().opened.size(); i++)
            EXPECT_EQ(ll_.cam().opened[i].info.usb.usb_dev_addr, 255);
        vezor_dev_close(&d);
        EXPECT_EQ(d.handler, nullptr);
        EXPECT_EQ(ll_.cam().n_close, r.opens); // every open transport was closed
    }
}

TEST_F(Lifecycle, CloseFreesOnlyWhatTheLibraryOwns)
{
    // A caller's replay record keeps its own file name.
    char name[] = "mine.oni";
    vezor_dev_t f = {};
    f.if_info.type = DEV_IF_FILE;
    f.if_info.info.fil.fname = name;
    f.init_flag = 1;
    ASSERT_EQ(vezor_dev_open(&f), &f);
    vezor_dev_close(&f);
    EXPECT_EQ(f.if_info.info.fil.fname, name);
    EXPECT_STREQ(name, "mine.oni");

    // The lens map a driver builds into the handle is released with it
    // (AddressSanitizer reports the leak otherwise).
    rows_.drv().build_lens_map = true;
    vezor_dev_t d = usb_record(1, 2, 3);
    ASSERT_EQ(vezor_dev_open(&d), &d);
    EXPECT_EQ(vz_priv_get_len_calib_handle(&d)->initialised, 1);
    vezor_dev_close(&d);

    vezor_dev_close(nullptr);
    vezor_dev_t never = {};
    vezor_dev_close(&never);
}

TEST_F(Lifecycle, ListingCopiesTheTransportEntries)
{
    ll_.cam().n_list = 2;
    vezor_dev_t list[4];
    std::memset(static_cast<void *>(list), 0x5A, sizeof list);
    ASSERT_EQ(vezor_dev_list(list, 4), 2);
    EXPECT_EQ(list[0].if_info.type, DEV_IF_USB);
    EXPECT_EQ(list[1].if_info.info.usb.usb_port_num, 2);
    EXPECT_EQ(list[1].if_info.info.usb.usb_dev_addr, 11);
    EXPECT_EQ(list[1].init_flag, 1);
    EXPECT_EQ(list[1].handler, nullptr);
    EXPECT_EQ(list[3].init_flag, 0); // every record of the room is cleared
    EXPECT_EQ(vezor_dev_list(nullptr, 4), 0);
    EXPECT_EQ(vezor_dev_list(list, 0), 0);
    EXPECT_EQ(vezor_dev_open_by_fd(3), nullptr);

    // A listed record opens the device it names.
    ASSERT_EQ(vezor_dev_open(&list[1]), &list[1]);
    EXPECT_EQ(ll_.cam().opened.back().info.usb.usb_dev_addr, 11);
    vezor_dev_close(&list[1]);
}

TEST_F(Lifecycle, ResetChecksTheTargetAndTheDevice)
{
    vezor_dev_t d = usb_record(1, 2, 3);
    EXPECT_FALSE(vezor_dev_reset(&d, DEV_RST_DEV));
    ASSERT_EQ(vezor_dev_open(&d), &d);
    EXPECT_FALSE(vezor_dev_reset(&d, DEV_RST_CNT));
    EXPECT_TRUE(vezor_dev_reset(&d, DEV_RST_MCU));
    ll_.cam().fail_reset = true;
    EXPECT_FALSE(vezor_dev_reset(&d, DEV_RST_CAM0));
    EXPECT_EQ(ll_.cam().resets, (std::vector<uint8_t>{DEV_RST_MCU, DEV_RST_CAM0}));
    EXPECT_EQ(d.api_flag, 0);
    vezor_dev_close(&d);
    EXPECT_FALSE(vezor_dev_reset(nullptr, DEV_RST_DEV));
}

TEST_F(Lifecycle, TiDeviceOpensWithoutFrequenciesLensOrFilters)
{
    ll_.cam().product = "VZ-K0-320";
    vezor_dev_t d = usb_record(1, 2, 3);
    ASSERT_EQ(vezor_dev_open(&d), &d);
    vezor_dev_info_t info;
    ASSERT_NE(vezor_dev_get_info(&d, &info), nullptr);
    EXPECT_EQ(info.calib.n_freq, 0u);
    EXPECT_EQ(info.lens.fx, 0.0f);
    EXPECT_EQ(std::memcmp(info.chip.name, "TI OP8241 chip d", 16), 0); // cut, no terminator
    vezor_filter_args_u args = {};
    EXPECT_EQ(vezor_filter_enable(&d, VEZOR_FILTER_ID_AMP, &args, 0), -1);
    EXPECT_EQ(vezor_filter_disable(&d, VEZOR_FILTER_ID_AMP), -1);
    vezor_use_case_info_t uc = {};
    EXPECT_EQ(vezor_get_cur_use_case(&d, &uc), -1);
    EXPECT_EQ(vezor_use_case_list(&d, &uc, 1), 0);
    vezor_dev_close(&d);
}

} // namespace
