// The EPC driver behind the real device core, on the scripted camera: the
// sensor set-up at open, the output mode, the calibration file and the
// frequency it decides, lens files, parameter notifications, the ROI and
// binning, and the filter switches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/vz_priv.h"
#include "epc_dev_fixture.h"

namespace {

using namespace vzt::synth;
using vzt::EpcDrv;
using vzt::k12;
using vzt::k20;
using vzt::k24;
using vzt::k_lens_bin_id;
using vzt::k_param_file;


// Seeds the scripted register reads so that the read-modify-writes can be traced. Registers 34,
// 37, 40 and 43 each come back with 0x30 ORed in and their other bits kept: 0x101 becomes 0x131, 0
// becomes 0x30, 0x30 stays 0x30 but is still written, and 0xFFFFFF0F becomes 0xFFFFFF3F.
TEST_F(EpcDrv, OpenSetsUpTheSensorInOrder)
{
    cam().reg_vals = {{34, 0x101}, {37, 0}, {40, 0x30}, {43, 0xFFFFFF0F}, {18, 2}};
    ASSERT_TRUE(open());
    struct Want {
        bool write;
        uint32_t base;
        std::vector<uint32_t> vals; // written values (reads: not checked)
    };
    // Thirteen accesses in order: three plain writes, four read-then-write pairs, then the write
    // to 17 and the read of 18. These last two are accesses 11 and 12, which the output-mode test
    // makes fail by index.
    const std::vector<Want> want = {
        {true, 139, {2}},    {true, 113, {0, 0, 0}}, {true, 174, {4}},          {false, 34, {}},
        {true, 34, {0x131}}, {false, 37, {}},        {true, 37, {0x30}},        {false, 40, {}},
        {true, 40, {0x30}},  {false, 43, {}},        {true, 43, {0xFFFFFF3F}}, {true, 17, {250}},
        {false, 18, {}},
    };
    const auto &regs = cam().regs;
    // Checking the size first keeps the indexing below in bounds, and it reports an extra or
    // missing access before any per-entry mismatch.
    ASSERT_EQ(regs.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(regs[i].write, want[i].write);
        EXPECT_EQ(regs[i].target, DEV_REG_CAM0);
        EXPECT_EQ(regs[i].base, want[i].base);
        // Only writes carry values to compare; each read is checked to fetch exactly one register.
        if (want[i].write)
            EXPECT_EQ(regs[i].vals, want[i].vals);
        else
            EXPECT_EQ(regs[i].cnt, 1);
    }
    // The host's clock goes to the camera once the state stands.
    bool sent = false;
    // Any frame of the host clock passes, as long as at least one was sent and each one sent is
    // plausible.
    for (const auto &it : cam().sets)
        if (it.param_id == PARAM_SYNC_SYS_TIME) {
            sent = true;
            // A 5-second window absorbs the time between the driver reading the clock and this
            // test reading it.
            EXPECT_NEAR((double)it.param_val.sync_time.sec, (double)time(nullptr), 5.0);
            // The microsecond field must stay below a little over one million, so a seconds value
            // was not folded into it.
            EXPECT_LT(+it.param_val.sync_time.us, 1000100u);
        }
    EXPECT_TRUE(sent);
}

// The ambient buffer length is twice the pixel count in every row: 320 × 240 × 2 = 153600 and 160
// × 60 × 2 = 19200. A blank read or a failed mode access at index 11 or 12 falls back to mode 0 at
// full size, and the open still succeeds.
TEST_F(EpcDrv, OutputModeAndModelDecideTheFrame)
{
    struct {
        int line;
        const char *label;
        const char *product;
        // With this set, the scripted camera answers the read as successful but supplies no value,
        // so the driver cannot take the mode from it.
        bool blank; // the register read succeeds without a value (a replay)
        int fail_at; // register access that fails, -1 none
        uint32_t mode, w, h, ambient;
        uint8_t bfps;
    } rows[] = {
        {__LINE__, "M1 reports ROI readout", "VZ-M1-T", false, -1, 2, 320, 240, 153600, 0},
        {__LINE__, "M1, read without value", "VZ-M1-T", true, -1, 0, 320, 240, 153600, 0},
        {__LINE__, "M1, mode select write fails", "VZ-M1-T", false, 11, 0, 320, 240, 153600, 0},
        {__LINE__, "M1, mode read fails", "VZ-M1-T", false, 12, 0, 320, 240, 153600, 0},
        {__LINE__, "M5 is binned whatever it reports", "VZ-M5-T", false, -1, 4, 160, 60, 19200, 0},
        {__LINE__, "M3 boosts the rate", "VZ-M3-T", false, -1, 2, 320, 240, 153600, 1},
    };
    // Each row resets the camera, so the failure index counts from the first access of this open
    // and the product name is the row's own.
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        reset_cam(r.product);
        cam().reg_read_blank = r.blank;
        cam().fail_reg_at = r.fail_at;
        ASSERT_TRUE(open());
        epc_priv_t *p = priv();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->out_mode, r.mode);
        EXPECT_EQ(p->width, r.w);
        EXPECT_EQ(p->height, r.h);
        EXPECT_EQ(p->ambient_buf_len, r.ambient);
        EXPECT_NE(p->ambient_buf, nullptr);
        // The depth filter's context is sized at open to the same frame the row expects.
        EXPECT_EQ(p->bpf_ctx.w, r.w);
        EXPECT_EQ(p->bpf_ctx.h, r.h);
        // Only the row for the M3 product expects f_en_bfps set.
        EXPECT_EQ(p->f_en_bfps, r.bfps);
        close();
    }
}

// Failing any of accesses 0 to 10 must fail the open, unlike the mode accesses 11 and 12 above.
TEST_F(EpcDrv, AFailedSensorSetUpFailsTheOpen)
{
    // The eleven accesses before the output mode: three writes, then four
    // read-modify-writes.
    for (int k = 0; k < 11; k++) {
        SCOPED_TRACE(k);
        reset_cam("VZ-M2-T");
        cam().fail_reg_at = k;
        EXPECT_FALSE(open());
        // Access k + 1 entries recorded means the driver issued the failing access and none after
        // it.
        EXPECT_EQ((int)cam().regs.size(), k + 1); // stopped at the failure
        // A failed open must leave no handler installed on the device.
        EXPECT_EQ(d_.handler, nullptr);
    }
    // The log accumulates over all eleven opens, so each message only needs to appear once.
    const std::string text = log();
    EXPECT_NE(text.find("reg write fail!"), std::string::npos);
    EXPECT_NE(text.find("Driver init failed"), std::string::npos);
}

// The file holds tables for 12 and 20 MHz. A device frequency with a table is kept and not
// re-sent. Any other frequency, or a failed read, makes the driver send 12 MHz. A file without
// tables is never mounted.
TEST_F(EpcDrv, CalibrationFileDecidesTheFrequency)
{
    struct {
        int line;
        const char *label;
        int file; // 0 none, 1 tables of 12 and 20 MHz, 2 newer on the device, 3 no tables
        int dev_freq; // -1: the read fails
        uint32_t want_freq;
        bool mounted;
        uint32_t want_sent; // PARAM_MOD_FREQ sent, 0 none
        bool fetched;
    } rows[] = {
        {__LINE__, "file; device frequency calibrated", 1, (int)k20, k20, true, 0, false},
        {__LINE__, "file; device frequency not calibrated", 1, (int)k24, k12, true, k12, false},
        {__LINE__, "file; frequency unreadable", 1, -1, k12, true, k12, false},
        {__LINE__, "no file; device frequency", 0, (int)k20, k20, false, 0, true},
        {__LINE__, "no file; frequency unreadable", 0, -1, k12, false, k12, true},
        // A newer package that cannot be fetched leaves the local file in use.
        {__LINE__, "stale file; device frequency", 2, (int)k20, k20, true, 0, true},
        {__LINE__, "file without tables; device frequency", 3, (int)k20, k20, false, 0, false},
        {__LINE__, "file without tables; device reports 0", 3, 0, k12, false, k12, false},
        {__LINE__, "no file; device reports 0", 0, 0, k12, false, k12, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        reset_cam("VZ-M1-T");
        // Removing the parameter file keeps a row from inheriting the calibration written by the
        // previous row.
        std::remove(in_prefix(k_param_file).c_str());
        if (r.file == 1 || r.file == 2)
            write_calib({k12, k20}, 4, 2, 1700000000);
        if (r.file == 3)
            write_calib({});
        // The device's package timestamp is 100 greater than the file's, which makes the local
        // file the older one; the fetch is attempted and fails, and the local file stays mounted.
        if (r.file == 2) {
            // The device holds a newer package, which cannot be fetched here.
            vezor_ll_param_item_t it = {};
            it.param_id = PARAM_INFO_CALIB;
            it.param_val_len = 18;
            it.param_val.cinfo.valid = 1;
            it.param_val.cinfo.timestamp = 1700000100;
            cam().answers.push_back(it);
        }
        // fail_get_ids makes only the frequency query fail, leaving the other queries answered.
        if (r.dev_freq < 0)
            cam().fail_get_ids = {PARAM_MOD_FREQ};
        else
            answer(PARAM_MOD_FREQ, (uint32_t)r.dev_freq);
        ASSERT_TRUE(open());
        epc_priv_t *p = priv();
        EXPECT_EQ(p->mod_freq, r.want_freq);
        // The expected range is the float constant divided by the chosen frequency, truncated. At
        // 20 MHz that is about 7494.8, which gives 7494.
        EXPECT_EQ(p->range_mm, (uint32_t)(149896216576.0f / (float)r.want_freq));
        EXPECT_EQ(p->calib_mounted != 0, r.mounted);
        // The match check must agree with the mount flag in every row, including the stale-file
        // row.
        EXPECT_EQ(epc_calc_calib_match(row()), r.mounted);
        EXPECT_EQ(sent_freq(), r.want_sent);
        EXPECT_EQ(fetch_tried(), r.fetched);
        // The count is preset to 99 and the list sized to 40, so an unwritten count or a short
        // list shows up.
        uint32_t list[40] = {}, n = 99;
        // A mounted file reports its two frequencies in the order they were written; otherwise the
        // call returns 0.
        const uint32_t got = row()->ops->calib_freq_list_get(row(), list, &n);
        if (r.file == 1 || r.file == 2) {
            ASSERT_EQ(got, 2u);
            EXPECT_EQ(n, 2u);
            EXPECT_EQ(list[0], k12);
            EXPECT_EQ(list[1], k20);
        } else {
            EXPECT_EQ(got, 0u);
        }
        close();
    }
    // The fallback to 12 MHz without a calibration is logged by frequency.
    EXPECT_NE(log().find("decoding uncalibrated at 12000000 Hz"), std::string::npos);
}

TEST_F(EpcDrv, CalibrationNameMustFitWhole)
{
    answer(PARAM_MOD_FREQ, k20);
    ASSERT_TRUE(open());
    // A prefix longer than the name's buffer: refused, never cut to
    // another file's name; the frequency is still decided.
    std::string lng = dir_.path() + "/" + std::string(300, 'a') + "/";
    // The prefix is swapped in only for the one call and then restored, so later teardown sees the
    // fixture's own path.
    char *saved = d_.expath;
    d_.expath = &lng[0];
    vezor_drv_t *r = row();
    // Arguments 0, 0 and 2 are passed unchanged from the driver's ops table. A negative result
    // means refusal, and the name stays empty rather than truncated.
    EXPECT_LT(r->ops->calib_load(r, 0, 0, 2), 0);
    d_.expath = saved;
    EXPECT_STREQ(priv()->param_fname, "");
    // A refused name does not undo the frequency decided at open.
    EXPECT_EQ(priv()->mod_freq, k20);
    EXPECT_NE(log().find("param name longer than"), std::string::npos);
}

TEST_F(EpcDrv, BuiltInLensModelScalesToTheFrame)
{
    ASSERT_TRUE(open());
    vezor_drv_t *r = row();
    vz_calib_len_param_t m = {};
    ASSERT_TRUE(r->ops->lens_param_get(r, &m, 160, 120, 0));
    EXPECT_NEAR(m.cx, 78.631, 1e-9);
    EXPECT_NEAR(m.cy, 61.0415, 1e-9);
    EXPECT_NEAR(m.fx, 105.3915, 1e-9);
    EXPECT_NEAR(m.fy, 102.4085, 1e-9);
    EXPECT_EQ(m.img_w, 160u);
    EXPECT_DOUBLE_EQ(m.dcoef[0], -0.378924);
    // A 100 × 100 frame is no scaled size of 320 × 240, so it is refused; a width of 0 is refused
    // as well.
    EXPECT_FALSE(r->ops->lens_param_get(r, &m, 100, 100, 0));
    EXPECT_FALSE(r->ops->lens_param_get(r, &m, 0, 120, 0));
    EXPECT_NE(log().find("lens param not match the frame size: lens: 320x240, frame: 100x100"),
              std::string::npos);
    // With no binary lens file loaded, there is no binary model to hand out.
    EXPECT_EQ(r->ops->len_bin_param_get(r), nullptr);
    // The device's map follows the frame size.
    const vz_calib_len_map_t *map = vz_priv_get_len_calib_handle(&d_);
    EXPECT_TRUE(map->initialised);
    EXPECT_EQ(map->w, 320u);
    vezor_len_param_t pub = {};
    // The public getter reports the unscaled model, so cx here is twice the 160-wide value.
    ASSERT_TRUE(vezor_lens_param_get(&d_, &pub, 0));
    EXPECT_FLOAT_EQ(pub.cx, 157.262f);
}

// A binary model at 640 × 480 is halved for 320 × 240, so cx 330 becomes 165. A text model already
// at 320 × 240 passes unchanged. A binary model of width 0 is refused, which leaves the built-in
// values.
TEST_F(EpcDrv, LensFilesReplaceTheBuiltInModel)
{
    struct {
        int line;
        const char *label;
        const char *name;
        std::string text; // a text file, else a binary model
        vzt::LensModel bin;
        bool loaded;
        double cx, cy, fx, fy; // for 320 x 240
    } rows[] = {
        {__LINE__, "binary, with the parameter id", k_lens_bin_id, "",
         [] { vzt::LensModel m; m.cx = 330; m.cy = 250; m.fx = 400; m.fy = 410; m.w = 640; m.h = 480; return m; }(),
         true, 165, 125, 200, 205},
        {__LINE__, "text, without the id", "lens_param.txt", "161 121 201 202 0.1 0 0 0 0 320 240",
         {}, true, 161, 121, 201, 202},
        {__LINE__, "binary of width 0 refused", "lens_param.bin", "",
         [] { vzt::LensModel m; m.w = 0; m.h = 240; return m; }(),
         false, 157.262, 122.083, 210.783, 204.817},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        // Restoring the built-in model means each row starts from the same defaults, whatever an
        // earlier row loaded.
        epc_default_len_param = saved_lens_;
        vzt::TempDir files;
        // The trailing slash matters because the file name is appended directly to this prefix.
        vezor_path_set((files.path() + "/").c_str());
        const std::string path = files.path() + "/" + r.name;
        if (!r.text.empty()) {
            FILE *f = std::fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs(r.text.c_str(), f);
            std::fclose(f);
        } else {
            vzt::write_bytes(path, vzt::lens_model_bytes(r.bin));
        }
        reset_cam("VZ-M1-T");
        ASSERT_TRUE(open());
        vezor_drv_t *rw = row();
        EXPECT_EQ(priv()->lens_file_loaded != 0, r.loaded);
        // Only a loaded binary file exposes a binary model; a text file loads without one.
        EXPECT_EQ(rw->ops->len_bin_param_get(rw) != nullptr, r.loaded && r.text.empty());
        vz_calib_len_param_t m = {};
        ASSERT_TRUE(rw->ops->lens_param_get(rw, &m, 320, 240, 0));
        EXPECT_NEAR(m.cx, r.cx, 1e-4);
        EXPECT_NEAR(m.cy, r.cy, 1e-4);
        EXPECT_NEAR(m.fx, r.fx, 1e-4);
        EXPECT_NEAR(m.fy, r.fy, 1e-4);
        // Whatever model is used, the device's map is built for the 320 × 240 frame.
        EXPECT_EQ(vz_priv_get_len_calib_handle(&d_)->w, 320u);
        close();
    }
    EXPECT_NE(log().find("unusable: 0x240"), std::string::npos);
}

TEST_F(EpcDrv, ModelThatFitsNoBinningKeepsTheMap)
{
    // 300 x 200 serves neither 320 x 240 nor 160 x 120: the map built from
    // the file stays as it was and is never rebuilt from a cleared record.
    FILE *f = std::fopen(in_prefix("lens_param.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The values are cx, cy, fx, fy, five distortion terms, then width and height, in the same
    // order as the text row above.
    std::fputs("150 100 200 200 0 0 0 0 0 300 200", f);
    std::fclose(f);
    ASSERT_TRUE(open());
    const vz_calib_len_map_t *map = vz_priv_get_len_calib_handle(&d_);
    ASSERT_TRUE(map->initialised);
    EXPECT_EQ(map->w, 300u);
    // Binning to 2 × 2 still resizes the frame to 160 wide, even though the model cannot follow.
    ASSERT_TRUE(set_roi(VZ_BINNING_2X2));
    EXPECT_EQ(priv()->width, 160u);
    EXPECT_TRUE(map->initialised);
    EXPECT_EQ(map->w, 300u);
    EXPECT_EQ(map->h, 200u);
}

// A calibration written at 320 × 240 must stay mounted and fit each binned size: 2 × 2 gives 160 ×
// 120, 2 × 4 gives 160 × 60 and 4 × 4 gives 80 × 60. The lens map is rebuilt at each size.
TEST_F(EpcDrv, RoiBinningSwitchesRebuildEverything)
{
    write_calib({k12}, 320, 240);
    answer(PARAM_MOD_FREQ, k12);
    ASSERT_TRUE(open());
    epc_priv_t *p = priv();
    ASSERT_TRUE(p->calib_mounted);
    const vz_calib_len_map_t *map = vz_priv_get_len_calib_handle(&d_);
    struct {
        int line;
        uint8_t binning;
        uint32_t w, h;
    } steps[] = {
        {__LINE__, VZ_BINNING_2X2, 160, 120}, {__LINE__, VZ_BINNING_1X1, 320, 240},
        {__LINE__, VZ_BINNING_2X4, 160, 60},  {__LINE__, VZ_BINNING_4X4, 80, 60},
        {__LINE__, VZ_BINNING_1X1, 320, 240}, {__LINE__, 7, 320, 240}, // unknown: kept
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(::testing::Message() << "line " << s.line << ": binning " << (int)s.binning);
        // Binning 7 is not a known mode: set_roi still succeeds but keeps the previous 320 × 240
        // frame and logs the mode.
        ASSERT_TRUE(set_roi(s.binning));
        EXPECT_EQ(p->out_mode, (uint32_t)EPC_OUT_MODE_ROI);
        EXPECT_EQ(p->width, s.w);
        EXPECT_EQ(p->height, s.h);
        EXPECT_EQ(p->bpf_ctx.w, s.w);
        EXPECT_EQ(p->bpf_ctx.h, s.h);
        EXPECT_EQ(map->w, s.w);
        EXPECT_EQ(map->h, s.h);
        // The calibration checks cover the known binnings only; the unknown one is checked for
        // size alone.
        if (s.binning <= 4) {
            EXPECT_TRUE(p->calib_mounted);
            EXPECT_TRUE(epc_calc_calib_match(row()));
            EXPECT_TRUE(epc_calib_table_fits(&p->calib, s.w, s.h));
        }
    }
    EXPECT_NE(log().find("roi wrong mode: 7"), std::string::npos);
}

TEST_F(EpcDrv, ParameterNotifications)
{
    // The system calibration answered here, 1.25 and -3.5, is what each frame-format change must
    // reload.
    answer_sys_calib(1.25f, -3.5f);
    answer(PARAM_MOD_FREQ, k12);
    ASSERT_TRUE(open());
    epc_priv_t *p = priv();

    struct {
        int line;
        uint32_t format;
        uint8_t sport, sub;
    } formats[] = {
        {__LINE__, FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1, 1, 1},
        {__LINE__, FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2, 1, 0},
        {__LINE__, FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4, 0, 0},
    };
    for (const auto &f : formats) {
        SCOPED_TRACE(f.line);
        // Resetting the coefficient before each change means that a value of 1.25 afterwards
        // proves the format change reread it.
        p->sys_calib_coeff = 1.0f;
        vezor_param_item_t it = item(PARAM_FRAME_FORMAT, 4);
        it.param_val.frame_format.format = f.format;
        ASSERT_TRUE(set_param(it));
        EXPECT_EQ(p->f_en_sport, f.sport);
        EXPECT_EQ(p->sport_sub_mode, f.sub);
        EXPECT_FLOAT_EQ(p->sys_calib_coeff, 1.25f);
        EXPECT_FLOAT_EQ(p->sys_calib_offset, -3.5f);
    }

    vezor_param_item_t it = item(PARAM_MOD_FREQ, 4);
    it.param_val.mod_freq = k20;
    ASSERT_TRUE(set_param(it));
    EXPECT_EQ(p->mod_freq, k20);
    // 149896216576 / 20000000 ≈ 7494.8, truncated to 7494.
    EXPECT_EQ(p->range_mm, 7494u);
    it = item(PARAM_DUAL_MOD_FREQ, 8);
    it.param_val.dual_freq.mod_freq0 = k12;
    it.param_val.dual_freq.mod_freq1 = k24;
    ASSERT_TRUE(set_param(it));
    // A pair of different frequencies is refused and logged, and the single frequency set before
    // stays.
    EXPECT_EQ(p->mod_freq, k20); // a pair is refused
    EXPECT_NE(log().find("MOD_FREQ [12000000, 24000000] HZ not support"), std::string::npos);

    it = item(PARAM_FRAME_RATE, 4);
    it.param_val.frame_rate.fps = 25;
    ASSERT_TRUE(set_param(it));
    EXPECT_EQ(p->fps_set, 25u);
    EXPECT_EQ(p->fps_changed, 1);

    it = item(PARAM_INTG_TIME, 4);
    it.param_val.intg.intg_us = 700;
    ASSERT_TRUE(set_param(it));
    EXPECT_EQ(p->intg_time, 700u);
    // The value 65535 is treated as "no value", so the previous integration time of 700 stays.
    it.param_val.intg.intg_us = 65535; // "no value": kept
    ASSERT_TRUE(set_param(it));
    EXPECT_EQ(p->intg_time, 700u);
    it = item(PARAM_HDR_INTG_TIME, 2);
    it.param_val.intg_hdr.intg_3dhdr = 300;
    ASSERT_TRUE(set_param(it));
    // The HDR switch follows the HDR integration time: on for 300, off for 0.
    EXPECT_EQ(p->f_en_hdr, 1);
    it.param_val.intg_hdr.intg_3dhdr = 0;
    ASSERT_TRUE(set_param(it));
    EXPECT_EQ(p->f_en_hdr, 0);

    it = item(PARAM_AMBIENT_LIGHT_COEFF, 2);
    it.param_val.ambient_light_coeff = 0;
    ASSERT_TRUE(set_param(it));
    EXPECT_EQ(p->ambient_light_coeff, 1); // never a divisor of 0
}

// Each row enables a filter from raw arguments, checks the resulting state, then disables it and
// checks again. The next row therefore starts with the previous filter off.
TEST_F(EpcDrv, FilterSwitches)
{
    answer_sys_calib(0.98f, 0.0f);
    answer(PARAM_MOD_FREQ, k12);
    ASSERT_TRUE(open());
    epc_priv_t *p = priv();
    // The union is filled through its raw member so each row can give packed arguments as one
    // number.
    auto args = [](uint32_t raw) {
        vezor_filter_args_u a;
        a.raw = raw;
        return a;
    };
    // Returns the most recent frame format sent to the camera, or 0xFFFF if none was sent.
    auto last_format = [&]() {
        uint32_t f = 0xFFFF;
        for (const auto &it : cam().sets)
            if (it.param_id == PARAM_FRAME_FORMAT)
                f = it.param_val.frame_format.format;
        return f;
    };
    struct {
        int line;
        vezor_filter_id_e id;
        uint32_t raw;
        int on, off; // vezor_filter_enable / _disable results
        std::function<bool()> on_state, off_state;
    } rows[] = {
        {__LINE__, VEZOR_FILTER_ID_LEN_CALIB, 0, 0, 0,
         [&] { auto *c = vezor_lens_calib_config_get(&d_); return c->en_2d_calib && c->en_3d_calib && !c->en_dist_direct_z; },
         [&] { auto *c = vezor_lens_calib_config_get(&d_); return !c->en_2d_calib && !c->en_3d_calib; }},
        // Nothing is mounted: refused, but the switch is set.
        {__LINE__, VEZOR_FILTER_ID_PIXEL_CALIB, 0, -1, 0, [&] { return p->f_en_pix_calib == 1; },
         [&] { return p->f_en_pix_calib == 0; }},
        {__LINE__, VEZOR_FILTER_ID_DEPTH_FILTER, 0xF0 | 20 << 8, 0, 0,
         [&] { return p->f_en_bpf2d_iir && std::fabs(p->bpf_ctx.sigma_spatial - 0.02f) < 1e-7f &&
                      std::fabs(p->bpf_ctx.sigma_range - 0.05f) < 1e-7f && p->bpf_ctx.range_min == 0; },
         [&] { return !p->f_en_bpf2d_iir; }},
        {__LINE__, VEZOR_FILTER_ID_AMP, 45, 0, 0,
         [&] { return p->f_en_minamp && p->f_param_min_amp == 45; },
         [&] { return !p->f_en_minamp && !p->minamp_mask; }},
        {__LINE__, VEZOR_FILTER_ID_AUTO_INTG, 12, 0, 0,
         [&] { return p->f_en_auto_intg && p->f_param_sat_ratio == 12; },
         [&] { return !p->f_en_auto_intg && p->f_param_sat_ratio == 0; }},
        {__LINE__, VEZOR_FILTER_ID_SYNC_DELAY, 9, 0, 0,
         [&] { return p->f_en_sync_delay && p->f_param_sync_delay == 9; },
         [&] { return !p->f_en_sync_delay; }},
        {__LINE__, VEZOR_FILTER_ID_TEMP_MONITOR, 0, 0, 0, [&] { return p->f_en_temp_monitor == 1; },
         [&] { return p->f_en_temp_monitor == 0; }},
        {__LINE__, VEZOR_FILTER_ID_HDR, 400 | 100u << 16, 0, 0,
         [&] { return p->f_en_hdr && p->f_param_hdr_intg == 400; },
         [&] { return !p->f_en_hdr && p->f_param_hdr_intg == 0; }},
        {__LINE__, VEZOR_FILTER_ID_OFFSET, (uint16_t)-25, 0, 0,
         [&] { return p->f_en_offset && p->f_param_offset_mm == -25; },
         [&] { return !p->f_en_offset; }},
        {__LINE__, VEZOR_FILTER_ID_SPORT_MODE, 1, 0, 0,
         [&] { return p->f_en_sport && p->sport_sub_mode == 1 && last_format() == 4; },
         [&] { return !p->f_en_sport && last_format() == 2; }},
        {__LINE__, VEZOR_FILTER_ID_SPORT_MODE, 2, 0, 0,
         [&] { return p->f_en_sport && p->sport_sub_mode == 2 && last_format() == 2; },
         [&] { return !p->f_en_sport; }},
        {__LINE__, VEZOR_FILTER_ID_SPORT_MODE, 3, -1, 0, [&] { return true; }, [&] { return true; }},
        {__LINE__, VEZOR_FILTER_ID_SYS_CALIB, 0, 0, 0,
         [&] { return p->f_en_sys_calib && std::fabs(p->sys_calib_coeff - 0.98f) < 1e-7f; },
         [&] { return !p->f_en_sys_calib; }},
        {__LINE__, VEZOR_FILTER_ID_AMBIENT_LIGHT_CALIB, 0, 0, 0,
         [&] { return p->f_en_ambient_light && p->ambient_light_coeff == 1 && p->ambient_buf; },
         [&] { return !p->f_en_ambient_light; }},
        {__LINE__, VEZOR_FILTER_ID_FLYNOISE, 40, 0, 0,
         [&] { return p->f_en_flyfilter && p->f_param_flyfilter_th == 31; },
         [&] { return !p->f_en_flyfilter; }},
        {__LINE__, VEZOR_FILTER_ID_TEMP_CALIB, 0, 0, 0, [&] { return p->f_en_temp_calib == 1; },
         [&] { return p->f_en_temp_calib == 0; }},
    };
    // Results are compared exactly, so a refusal (-1) that still sets the switch, as for pixel
    // calibration, is told apart from success.
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": id " << (int)r.id);
        const vezor_filter_args_u a = args(r.raw);
        EXPECT_EQ(vezor_filter_enable(&d_, r.id, &a, 0), r.on);
        EXPECT_TRUE(r.on_state());
        EXPECT_EQ(vezor_filter_disable(&d_, r.id), r.off);
        EXPECT_TRUE(r.off_state());
    }
    const vezor_filter_args_u a = args(0);
    // Ids 3 and 15 are refused both for enable and for disable.
    for (int id : {3, 15}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(vezor_filter_enable(&d_, (vezor_filter_id_e)id, &a, 0), -1);
        EXPECT_EQ(vezor_filter_disable(&d_, (vezor_filter_id_e)id), -1);
    }
    // The amplitude filter needs its arguments, so null ones are refused.
    EXPECT_EQ(vezor_filter_enable(&d_, VEZOR_FILTER_ID_AMP, nullptr, 0), -1);
    // A depth filter mode other than the bilateral one sets only the switch.
    const float sigma = p->bpf_ctx.sigma_spatial;
    // Mode byte 0x01 with 90 in the next byte is not the bilateral mode, so sigma_spatial keeps
    // the 0.02 that 20 gave earlier.
    const vezor_filter_args_u other = args(0x01 | 90 << 8);
    EXPECT_EQ(vezor_filter_enable(&d_, VEZOR_FILTER_ID_DEPTH_FILTER, &other, 0), 0);
    EXPECT_EQ(p->bpf_ctx.sigma_spatial, sigma);
    // Failed device writes leave the switches as they were.
    cam().fail_param_set = true;
    const vezor_filter_args_u hdr = args(400 | 100u << 16);
    EXPECT_EQ(vezor_filter_enable(&d_, VEZOR_FILTER_ID_HDR, &hdr, 0), -1);
    EXPECT_EQ(p->f_en_hdr, 0);
    const vezor_filter_args_u sport = args(0);
    EXPECT_EQ(vezor_filter_enable(&d_, VEZOR_FILTER_ID_SPORT_MODE, &sport, 0), -1);
    EXPECT_EQ(p->f_en_sport, 0);
    const std::string text = log();
    EXPECT_NE(text.find("enable HDR failed"), std::string::npos);
    EXPECT_NE(text.find("enable SPORT MODE 0 failed"), std::string::npos);
}

// Within the physics budget of an uncalibrated decode (see the physics
// test): sample rounding, table steps, truncations and the whole-millimetre
// range.
double budget_mm(uint32_t freq, uint32_t range, double amp, double d)
{
    // rt is the range for the frequency before truncation to whole millimetres. The last term adds
    // the share of d that this truncation loses: at 20 MHz with range 7494, d of 2530 gives about
    // 2530 × 0.8 / 7494.8 ≈ 0.27 mm.
    const double rt = range_mm(freq);
    // At range 7494 and amplitude 1000, the noise term is 7494 × 0.000707 / 6.283 ≈ 0.84 mm. The
    // table term is 1.8 × 7494 / 32768 ≈ 0.41 mm, and 1 mm covers the sample rounding.
    return range * (std::sqrt(2.0) / (2.0 * amp)) / (2.0 * M_PI) + 1.8 * range / 32768.0 + 1.0 +
           d * (rt - range) / rt;
}

// A camera reporting frequency 0 is decoded at the 12 MHz fallback, so the frame is synthesized at
// that frequency too.
TEST_F(EpcDrv, OpenedCameraDecodesThroughThePublicGetters)
{
    struct {
        int line;
        const char *label;
        uint32_t dev_freq, freq;
    } rows[] = {
        {__LINE__, "device at 20 MHz", k20, k20},
        {__LINE__, "device reports no frequency", 0, k12},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        reset_cam("VZ-M1-T");
        answer(PARAM_MOD_FREQ, r.dev_freq);
        ASSERT_TRUE(open());
        Capture c;
        c.freq = r.freq;
        const double d = 2500;
        const Scene s = Scene::plane(320, 240, d, 1000, 0.05, 0.03);
        const EpcFrame f = epc_frame(s, CameraError{}, EpcLayout{}, c);
        vezor_drv_t *rw = row();
        vezor_frame_info_t info = {};
        // The frame info comes from the driver's own parser and is then passed to the public
        // getter.
        ASSERT_TRUE(rw->ops->frame_get_info(rw, &info, &f.desc, f.bytes(), f.size()));
        // Prefilling with 0xBEEF makes any pixel the getter leaves unwritten fall far outside the
        // budget.
        std::vector<uint16_t> out(320 * 240, 0xBEEF);
        // The getter returns the number of pixels written, which must be the whole frame.
        ASSERT_EQ(vezor_frame_get_dist_u16(&d_, out.data(), (int)out.size(), f.bytes(),
                                           (int)f.size(), &info),
                  (int)out.size());
        // The budget is taken at 2530 mm, 30 above the plane's distance, and uses the range the
        // driver actually settled on.
        const double b = budget_mm(r.freq, priv()->range_mm, 1000, d + 30);
        double worst = 0;
        for (size_t i = 0; i < out.size(); i++)
            worst = std::max(worst, std::fabs(out[i] - s.dist_mm[i]));
        EXPECT_LE(worst, b);
        close();
    }
}

} // namespace
