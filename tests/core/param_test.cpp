// Parameter batches, registers, filters and use cases against the scripted
// camera and driver: what reaches the transport, what the core keeps (as the
// drivers and a recording see it) and which driver notification runs.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "base/vz_param_item.h"
#include "core/vz_dev_priv.h"
#include "core/vz_priv.h"
#include "vezor.h"
#include "vzt_fake_drv.h"
#include "vzt_fake_ll.h"
#include "log_capture.h"
#include "c_caller.h"
#include "rec_read_back.h"
#include "vz_test_util.h"

namespace {

static_assert(sizeof(vezor_ll_param_item_t) == 20, "the wire item is 20 bytes");

class Params : public ::testing::Test {
protected:
    void SetUp() override
    {
        vezor_init("");
        dev_.if_info.type = DEV_IF_USB;
        ASSERT_EQ(vezor_dev_open(&dev_), &dev_);
        ll_.cam().sets.clear();
        ll_.cam().gets.clear();
        rows_.drv().calls.clear();
    }
    void TearDown() override
    {
        vezor_dev_close(&dev_);
        vezor_uninit();
    }

    vzt::FakeLL ll_;
    vzt::FakeDrvRows rows_;
    vezor_dev_t dev_ = {};
};

// What the core keeps of accepted parameters, as those who rely on it see
// it: the frame rate and format through the core's services to the chip
// drivers; the integration times and frequencies in the replay stream of a
// recording made next (the camera refuses reads meanwhile, so that capture
// start cannot refresh them); the device mode by whether capture start reads
// the camera's parameters again. Starts and stops capture on 'dev' (its frame
// request puts the default rate in when none is kept).
struct Kept {
    bool refresh;
    uint32_t fps, fmt;
    int64_t intg, hdr;
    std::vector<int64_t> freq; // the recording's frequency properties, in order
    int64_t freq1;
    uint8_t trig;
    bool operator==(const Kept &o) const
    {
        return refresh == o.refresh && fps == o.fps && fmt == o.fmt && intg == o.intg &&
               hdr == o.hdr && freq == o.freq && freq1 == o.freq1 && trig == o.trig;
    }
    friend void PrintTo(const Kept &k, std::ostream *os)
    {
        *os << "{refresh " << k.refresh << ", fps " << k.fps << ", fmt " << k.fmt << ", intg "
            << k.intg << ", hdr " << k.hdr << ", freq " << ::testing::PrintToString(k.freq)
            << ", freq1 " << k.freq1 << ", trig " << (int)k.trig << "}";
    }
};
Kept kept(vezor_dev_t *dev, vzt::FakeCam &cam)
{
    Kept k = {};
    k.fps = vz_priv_get_fps(dev);
    k.fmt = vz_priv_get_fmt(dev);
    // Only a frame request's time limit (a year instead of seconds) shows
    // the trigger mode to a caller: read where the core keeps it.
    k.trig = vz_dev_priv(dev)->trig_cap;

    vzt::TempDir dir;
    std::string file = dir.file("kept.oni");
    vezor_cap_cfg_t cfg = {};
    cfg.cache_frames_cnt = 2;
    cfg.fname_replay = &file[0];
    cfg.en_save_replay = 1;
    cam.fail_param_get = true;
    cam.gets.clear();
    if (vezor_cap_config_set(dev, &cfg) && vezor_cap_start(dev)) {
        vzt::cap_push_frames(1, 64, 0, 8, 4);
        vzt::cap_wait_idle();
        uint8_t buf[64];
        EXPECT_EQ(vezor_cap_get_frames(dev, 1, buf, sizeof buf, nullptr), 1);
        vezor_cap_stop(dev);
    } else {
        ADD_FAILURE() << "capture did not start";
    }
    cam.fail_param_get = false;
    for (const vezor_ll_param_item_t &g : cam.gets)
        k.refresh = k.refresh || g.param_id == PARAM_FRAME_RATE;
    vzt::ReadBack rb = vzt::read_back(file);
    EXPECT_TRUE(rb.opened);
    k.intg = rb.i64("VZ_REPLAY", "VZ_CONF_INTG1_US");
    k.hdr = rb.i64("VZ_REPLAY", "VZ_CONF_INTG2_US");
    k.freq = rb.all_i64("VZ_REPLAY", "VZ_FRAME_MOD_FREQ");
    k.freq1 = rb.i64("VZ_REPLAY", "VZ_FRAME_MOD_FREQ1");
    return k;
}

vezor_param_item_t item(int id, uint8_t len, const void *val, size_t n)
{
    vezor_param_item_t it;
    std::memset(&it, 0, sizeof it);
    std::memcpy(&it.param_id, &id, sizeof id); // ids beyond the enumeration too
    it.param_val_len = len;
    std::memcpy(&it.param_val, val, n);
    // Bytes past the value are part of the wire item too.
    it.param_val.raw[17] = 0xA5;
    return it;
}

TEST_F(Params, SetReachesTheDeviceThenTheHandleAndTheDriver)
{
    const uint32_t u30 = 30, u0 = 0, u9 = 9, f60 = 60000000, u14 = 14;
    const uint16_t t500 = 500, t200 = 200, c77 = 77;
    const uint32_t cap[2] = {0x0101, 4};
    const uint32_t dual[2] = {60000000, 100000000};
    const uint16_t roi[5] = {1, 239, 2, 318, 0x0101}; // srow erow scol ecol, binning 1
    // The expectation comes last: gcc 12 at -O3 takes the clean-up of a row
    // whose later member failed to build for a read of its unbuilt vector.
    struct {
        int line;
        vezor_param_item_t it;
        uint8_t wire_id;
        std::vector<std::string> calls;
        Kept want; // starting from all zero
    } rows[] = {
        {__LINE__, item(PARAM_DEV_MODE, 4, &u9, 4), 0, {}, {false, 0, 0, 0, 0, {0, 0}, 0, 0}},
        {__LINE__, item(PARAM_DEV_CAPTURE_CFG, 8, cap, 8), 27, {}, {true, 0, 0, 0, 0, {0, 0}, 0, 1}},
        {__LINE__, item(PARAM_FRAME_RATE, 4, &u30, 4), 12, {"fps 30"}, {true, 30, 0, 0, 0, {0, 0}, 0, 0}},
        // A rate of 0 is sent but neither kept nor told.
        {__LINE__, item(PARAM_FRAME_RATE, 4, &u0, 4), 12, {}, {true, 0, 0, 0, 0, {0, 0}, 0, 0}},
        {__LINE__, item(PARAM_INTG_TIME, 4, &t500, 2), 13, {"intg 500 0"}, {true, 0, 0, 500, 0, {0, 0}, 0, 0}},
        {__LINE__, item(PARAM_HDR_INTG_TIME, 2, &t200, 2), 16, {"intg 200 1"}, {true, 0, 0, 0, 200, {0, 0}, 0, 0}},
        {__LINE__, item(PARAM_FRAME_FORMAT, 4, &u14, 4), 10, {"fmt 14"}, {true, 0, 14, 0, 0, {0, 0}, 0, 0}},
        // One frequency is also the first of the pair.
        {__LINE__, item(PARAM_MOD_FREQ, 4, &f60, 4), 1, {"freq 60000000 0 0"}, {true, 0, 0, 0, 0, {f60, f60}, 0, 0}},
        {__LINE__, item(PARAM_AMBIENT_LIGHT_COEFF, 2, &c77, 2), 20, {"alc 77"}, {true, 0, 0, 0, 0, {0, 0}, 0, 0}},
        {__LINE__, item(PARAM_DUAL_MOD_FREQ, 8, dual, 8), 21, {"freq 60000000 100000000 0"},
         {true, 0, 0, 0, 0, {0, dual[0]}, dual[1], 0}},
        {__LINE__, item(PARAM_ROI, 13, roi, 10), 9, {"roi 2 1 318 239 1"}, {true, 0, 0, 0, 0, {0, 0}, 0, 0}},
        {__LINE__, item(PARAM_TEMP, 10, &u9, 4), 15, {}, {true, 0, 0, 0, 0, {0, 0}, 0, 0}},
        // The hidden id 171 goes out as 18 and has no follow-up.
        {__LINE__, item(171, 4, &u9, 4), 18, {}, {true, 0, 0, 0, 0, {0, 0}, 0, 0}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        // A fresh device per row: its handle starts from zero.
        vezor_dev_close(&dev_);
        ASSERT_EQ(vezor_dev_open(&dev_), &dev_);
        ll_.cam().sets.clear();
        rows_.drv().calls.clear();

        ASSERT_TRUE(vezor_param_batch_set(&dev_, &r.it, 1));
        ASSERT_EQ(ll_.cam().sets.size(), 1u);
        const vezor_ll_param_item_t &w = ll_.cam().sets[0];
        EXPECT_EQ(w.param_id, r.wire_id);
        EXPECT_EQ(w.param_val_len, r.it.param_val_len);
        EXPECT_EQ(std::memcmp(&w.param_val, &r.it.param_val, 18), 0); // all 18 value bytes
        EXPECT_EQ(rows_.drv().calls, r.calls);
        EXPECT_EQ(kept(&dev_, ll_.cam()), r.want);
    }
}

TEST_F(Params, ARefusedBatchChangesNothing)
{
    const uint32_t u30 = 30;
    vezor_param_item_t its[2] = {item(PARAM_FRAME_RATE, 4, &u30, 4),
                                 item(PARAM_FRAME_FORMAT, 4, &u30, 4)};
    // A rate kept before, so that no frame request puts its default in.
    const uint32_t u25 = 25;
    vezor_param_item_t first = item(PARAM_FRAME_RATE, 4, &u25, 4);
    ASSERT_TRUE(vezor_param_batch_set(&dev_, &first, 1));
    Kept before = kept(&dev_, ll_.cam());
    ll_.cam().sets.clear();
    rows_.drv().calls.clear();
    ll_.cam().fail_param_set = true;
    EXPECT_FALSE(vezor_param_batch_set(&dev_, its, 2));
    EXPECT_TRUE(rows_.drv().calls.empty());
    EXPECT_EQ(kept(&dev_, ll_.cam()), before);

    ll_.cam().fail_param_set = false;
    rows_.drv().calls.clear();
    ASSERT_TRUE(vezor_param_batch_set(&dev_, its, 2));
    EXPECT_EQ(ll_.cam().sets.size(), 2u);
    EXPECT_EQ(rows_.drv().calls, (std::vector<std::string>{"fps 30", "fmt 30"}));
}

TEST_F(Params, DualFrequencyNeedsADriverThatTakesIt)
{
    // The TI driver has no frequency notification.
    vezor_dev_close(&dev_);
    ll_.cam().product = "VZ-K0-320";
    ASSERT_EQ(vezor_dev_open(&dev_), &dev_);
    const uint32_t dual[2] = {60000000, 100000000};
    vezor_param_item_t it = item(PARAM_DUAL_MOD_FREQ, 8, dual, 8);
    ASSERT_TRUE(vezor_param_batch_set(&dev_, &it, 1));
    EXPECT_EQ(ll_.cam().sets.back().param_id, PARAM_DUAL_MOD_FREQ); // the device got it
    Kept k = kept(&dev_, ll_.cam());
    EXPECT_EQ(k.freq, (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(k.freq1, 0);
}

TEST_F(Params, GetReturnsTheDeviceLengthsAndKeepsTheIds)
{
    vezor_param_item_t its[2];
    std::memset(its, 0, sizeof its);
    its[0].param_id = PARAM_INFO_SERIAL;
    its[0].param_val_len = 18;
    its[1].param_id = PARAM_INFO_PRODUCT;
    its[1].param_val_len = 3;
    ASSERT_TRUE(vezor_param_batch_get(&dev_, its, 2));
    EXPECT_EQ(its[0].param_id, PARAM_INFO_SERIAL);
    EXPECT_EQ(its[0].param_val_len, 12);
    EXPECT_EQ(uint32_t(its[0].param_val.info_serial.serial[0]), 0x12345678u); // packed: by value
    EXPECT_EQ(its[1].param_val_len, 18);
    EXPECT_STREQ(its[1].param_val.info_product, "A-T1-B");
    // What was asked: ids and lengths, nothing else.
    ASSERT_EQ(ll_.cam().gets.size(), 2u);
    EXPECT_EQ(ll_.cam().gets[1].param_id, PARAM_INFO_PRODUCT);
    EXPECT_EQ(ll_.cam().gets[1].param_val_len, 3);

    ll_.cam().fail_param_get = true;
    its[0].param_val_len = 99;
    EXPECT_FALSE(vezor_param_batch_get(&dev_, its, 1));
    EXPECT_EQ(its[0].param_val_len, 99); // untouched on failure
}

TEST_F(Params, RegistersPassStraightThrough)
{
    uint32_t vals[3] = {7, 8, 9};
    EXPECT_TRUE(vezor_reg_batch_write(&dev_, DEV_REG_IR_1, 0x100, vals, 3));
    EXPECT_TRUE(vezor_reg_batch_read(&dev_, DEV_REG_CAM0, 0x200, vals, 2));
    EXPECT_EQ(vals[1], 0x201u);
    ASSERT_EQ(ll_.cam().regs.size(), 2u);
    EXPECT_TRUE(ll_.cam().regs[0].write);
    EXPECT_EQ(ll_.cam().regs[0].target, DEV_REG_IR_1);
    EXPECT_EQ(ll_.cam().regs[0].base, 0x100u);
    EXPECT_EQ(ll_.cam().regs[0].cnt, 3);
    EXPECT_FALSE(vezor_reg_batch_read(&dev_, DEV_REG_CAM0, 0, nullptr, 2)); // no room
    EXPECT_EQ(ll_.cam().regs.size(), 2u);
}

TEST_F(Params, ClosedOrMissingDevicesAreRefused)
{
    vezor_dev_t closed = {};
    vezor_param_item_t it = {};
    uint32_t v = 0;
    for (vezor_dev_t *d : {static_cast<vezor_dev_t *>(nullptr), &closed}) {
        EXPECT_FALSE(vezor_param_batch_set(d, &it, 1));
        EXPECT_FALSE(vezor_param_batch_get(d, &it, 1));
        EXPECT_FALSE(vezor_reg_batch_write(d, DEV_REG_CAM0, 0, &v, 1));
        EXPECT_FALSE(vezor_reg_batch_read(d, DEV_REG_CAM0, 0, &v, 1));
        EXPECT_EQ(vezor_filter_enable(d, VEZOR_FILTER_ID_AMP, nullptr, 0), -1);
        EXPECT_EQ(vezor_filter_disable(d, VEZOR_FILTER_ID_AMP), -1);
        EXPECT_EQ(vezor_use_case_set_uid(d, 0), -1);
    }
    EXPECT_FALSE(vezor_param_batch_set(&dev_, nullptr, 1));
    EXPECT_TRUE(ll_.cam().sets.empty());
}

TEST_F(Params, FiltersGoToTheDriver)
{
    vezor_filter_args_u a = {};
    a.raw = 0xA00F0;
    EXPECT_EQ(vezor_filter_enable(&dev_, VEZOR_FILTER_ID_DEPTH_FILTER, &a, 12345), 0);
    EXPECT_EQ(vezor_filter_disable(&dev_, VEZOR_FILTER_ID_HDR), 0);
    rows_.drv().filter_ok = false;
    EXPECT_EQ(vezor_filter_enable(&dev_, VEZOR_FILTER_ID_AMP, &a, 0), -1);
    EXPECT_EQ(rows_.drv().calls,
              (std::vector<std::string>{"filter_enable 2 655600", "filter_disable 8",
                                        "filter_enable 4 655600"}));
    // Numbers a C caller may pass that the enum cannot hold stop at the door.
    rows_.drv().filter_ok = true;
    for (int32_t raw : {16, 255, -1, INT32_MAX}) {
        EXPECT_EQ(vzt_c_filter_enable(&dev_, raw, &a), -1) << raw;
        EXPECT_EQ(vzt_c_filter_disable(&dev_, raw), -1) << raw;
    }
    EXPECT_EQ(rows_.drv().calls.size(), 3u) << "the driver saw none of them";
}

TEST_F(Params, UseCaseChoiceSetsItsFrequencyThenSwitches)
{
    static char single[] = "single", dual[] = "dual";
    vezor_use_case_info_t a = {}, b = {};
    a.name = single;
    a.fps = 30;
    a.mod_freqs[0] = 24000000;
    b.name = dual;
    b.fps = 15;
    b.mod_freqs[0] = 60000000;
    b.mod_freqs[1] = 100000000;
    rows_.drv().use_cases = {a, b};

    EXPECT_EQ(vezor_use_case_set_uid(&dev_, 1), 0);
    ASSERT_EQ(ll_.cam().sets.size(), 1u);
    EXPECT_EQ(ll_.cam().sets[0].param_id, PARAM_DUAL_MOD_FREQ);
    EXPECT_EQ(ll_.cam().sets[0].param_val_len, 0);
    EXPECT_EQ(uint32_t(ll_.cam().sets[0].param_val.dual_freq.mod_freq1), 100000000u);
    EXPECT_EQ(rows_.drv().calls,
              (std::vector<std::string>{"use_case_list 3", "freq 60000000 100000000 0",
                                        "use_case_set 1"}));

    ll_.cam().sets.clear();
    EXPECT_EQ(vezor_use_case_set_uid(&dev_, 0), 0);
    EXPECT_EQ(ll_.cam().sets[0].param_id, PARAM_MOD_FREQ);
    EXPECT_EQ(uint32_t(ll_.cam().sets[0].param_val.mod_freq), 24000000u);

    std::string log;
    {
        vzt::LogCapture cap(LOG_LEVEL_ERROR);
        EXPECT_EQ(vezor_use_case_set_uid(&dev_, 3), -1);
        EXPECT_EQ(vezor_use_case_set_uid(&dev_, -1), -1);
        log = cap.text();
    }
    EXPECT_NE(log.find("Wrong case idx '3': only have 2 cases"), std::string::npos) << log;

    ll_.cam().fail_param_set = true;
    rows_.drv().calls.clear();
    EXPECT_EQ(vezor_use_case_set_uid(&dev_, 0), -1);
    EXPECT_EQ(rows_.drv().calls, (std::vector<std::string>{"use_case_list 3"}));

    vezor_use_case_info_t out[4] = {};
    EXPECT_EQ(vezor_use_case_list(&dev_, out, 4), 2);
    EXPECT_STREQ(out[1].name, "dual");
    EXPECT_EQ(vezor_use_case_list(&dev_, out, 0), -1);
    EXPECT_EQ(vezor_use_case_list(&dev_, out, -1), -1);
    EXPECT_EQ(vezor_get_cur_use_case(&dev_, out), 0);
    EXPECT_EQ(vezor_get_cur_use_case(&dev_, nullptr), -1);
}

} // namespace
