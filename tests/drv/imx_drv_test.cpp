// The IMX570 driver core through the public calls, on the scripted
// transport (tests/support/vzt_fake_ll) with the real registry: open and
// the choice of the calibrated frequency, use cases, HDR switching, the
// frequency presets and remounts, ROI changes, the filter switches, frame
// information and lens scaling. Calibration files are built from the
// published layout (calib_file_builder), never by the library.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/vz_priv.h"
#include "drv/vz_drv_registry.h"
#include "drv/vz_imx.h"
#include "emucam_imx.h"
#include "imx_rig.h"
#include "vzt_fake_ll.h"
#include "vzt_lib_fixture.h"

namespace {

constexpr uint32_t k120 = 120000000, k40 = 40000000, k20 = 20000000, k50 = 50000000;

// The rows of the registry this driver serves.
constexpr int k_row_q1 = 4, k_row_q570 = 7;

const vzt::Buf &calib_120_40()
{
    static const vzt::Buf b = vzt::imx_calib_file({k120, k40});
    return b;
}

vezor_ll_param_item_t ll_item(uint8_t id, const void *v, uint8_t len)
{
    vezor_ll_param_item_t it;
    std::memset(&it, 0, sizeof it);
    it.param_id = id;
    it.param_val_len = len;
    std::memcpy(&it.param_val, v, len);
    return it;
}

class ImxDrv : public vzt::LibTest {
protected:
    ImxDrv() : LibTest(LOG_LEVEL_TRACE, "prefix/") {}
    void SetUp() override
    {
        LibTest::SetUp();
        cam().product = "A-Q570V4-B";
        cam().version[1] = 230; // firmware
        d_.if_info.type = DEV_IF_USB;
        d_.init_flag = 1;
        dev_ = &d_;
    }
    vzt::FakeCam &cam() { return ll_.cam(); }
    // The camera answers this value for the id from now on.
    void answer(uint8_t id, const void *v, uint8_t len)
    {
        auto &a = cam().answers;
        for (auto it = a.begin(); it != a.end(); ++it)
            if (it->param_id == id) {
                a.erase(it);
                break;
            }
        a.push_back(ll_item(id, v, len));
    }
    void answer_freq(uint32_t f0, uint32_t f1)
    {
        const uint32_t v[2] = {f0, f1};
        answer(PARAM_DUAL_MOD_FREQ, v, 8);
    }
    void open() { ASSERT_EQ(vezor_dev_open(&d_), &d_); }
    // Where the device's calibration file lives (asked of a device opened
    // without one).
    std::string calib_path()
    {
        if (path_.empty()) {
            EXPECT_EQ(vezor_dev_open(&d_), &d_);
            char name[256];
            EXPECT_NE(vz_priv_get_param_absolute_name(&d_, name, sizeof name), nullptr);
            vezor_dev_close(&d_);
            path_ = name;
        }
        return path_;
    }
    void install_calib(const vzt::Buf &b = calib_120_40()) { vzt::write_bytes(calib_path(), b); }
    imx_priv_t *pv() { return imx_priv(&vezor_drv_table[k_row_q570]); }
    vezor_drv_t *row() { return &vezor_drv_table[k_row_q570]; }
    // Values of the items of one id the camera was sent, in order.
    std::vector<uint32_t> sent_u32(uint8_t id, int word = 0)
    {
        std::vector<uint32_t> v;
        for (const auto &s : cam().sets)
            if (s.param_id == id)
                v.push_back(emucam::rd32(s.param_val.raw + 4 * word));
        return v;
    }
    bool filter_on(vezor_filter_id_e id, uint32_t raw = 0)
    {
        vezor_filter_args_u a;
        a.raw = raw;
        return vezor_filter_enable(&d_, id, &a, 0) == 0;
    }
    bool set_param(vezor_dev_param_e id, const void *v, uint8_t len)
    {
        vezor_param_item_t it;
        std::memset(static_cast<void *>(&it), 0, sizeof it);
        it.param_id = id;
        it.param_val_len = len;
        std::memcpy(&it.param_val, v, len);
        return vezor_param_batch_set(&d_, &it, 1);
    }

    vzt::FakeLL ll_;
    std::string path_;
    vezor_dev_t d_ = {};
};

// Each row of the registry this driver serves opens; only the IMX570 naming
// takes the temperature coefficients per frequency. Without a calibration
// the device keeps its frequency (50 MHz when it reports none) and nothing
// is mounted.
TEST_F(ImxDrv, OpensEveryRowWithoutCalibration)
{
    const struct {
        int line;
        const char *product;
        int row;
        const char *chip;
        uint8_t freq_mode;
        uint32_t dev_f0, want_f0;
    } rows[] = {
        {__LINE__, "A-Q570V4-B", k_row_q570, "SONY IMX570 driv", 1, 0, k50},
        {__LINE__, "IMX570-Q1-B", k_row_q1, "SONY chip driver", 1, k120, k120},
        {__LINE__, "A-Q1-B", k_row_q1, "SONY chip driver", 0, k40, k40},
        {__LINE__, "A-Q2-B", 5, "SONY chip driver", 0, 0, k50},
        {__LINE__, "A-Q3-B", 6, "SONY chip driver", 0, 0, k50},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        cam().product = r.product;
        answer_freq(r.dev_f0, 0);
        cam().sets.clear();
        open();
        vezor_dev_info_t info;
        ASSERT_NE(vezor_dev_get_info(&d_, &info), nullptr);
        EXPECT_EQ(std::string(info.chip.name, 16), r.chip);
        EXPECT_EQ(info.calib.n_freq, 0u);
        imx_priv_t *p = imx_priv(&vezor_drv_table[r.row]);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->temp_coef_freq_mode, r.freq_mode);
        EXPECT_EQ(p->freq0, r.want_f0);
        EXPECT_EQ(p->unamb_range, vzt::imx_drv_range(r.want_f0));
        EXPECT_FALSE(p->calib_mounted);
        EXPECT_FALSE(filter_on(VEZOR_FILTER_ID_PIXEL_CALIB));
        // The clock is synchronised; the device's own frequency is not sent back.
        EXPECT_EQ(sent_u32(PARAM_SYNC_SYS_TIME).size(), 1u);
        EXPECT_TRUE(sent_u32(PARAM_DUAL_MOD_FREQ).empty());
        vezor_dev_close(&d_);
    }
}

// The decision at open with a local calibration of 120 and 40 MHz: the
// device's frequency when calibrated, else the first calibrated one (sent
// to the device); a device copy newer than the local file is fetched, and
// when that fails the device's frequency stays.
TEST_F(ImxDrv, CalibrationDecisionAtOpen)
{
    install_calib();
    struct Cinfo {
        uint8_t valid, flag;
        uint32_t id, ts, fsize, dsize;
    } __attribute__((packed));
    const struct {
        int line;
        const char *label;
        uint32_t f0, f1;
        Cinfo ci;
        uint32_t want_f0, want_f1;
        bool mounted;
        std::vector<uint32_t> sent_f0;
        const char *log;
    } rows[] = {
        {__LINE__, "calibrated single", k120, 0, {1, 0, 5, 1600000000, 0, 0}, k120, 0, true, {},
         "adapting to device MOD_FREQ : [120000000, 0] HZ"},
        {__LINE__, "calibrated pair", k120, k40, {1, 0, 5, 1600000000, 0, 0}, k120, k40, true, {},
         "adapting to device MOD_FREQ : [120000000, 40000000] HZ"},
        {__LINE__, "uncalibrated: first calibrated sent", 80000000, 0, {1, 0, 5, 1600000000, 0, 0},
         k120, 0, true, {k120}, "set device freq to first calibrated freq: 120000000"},
        {__LINE__, "no valid copy on the device", k40, 0, {0, 0, 0, 0, 0, 0}, k40, 0, true, {},
         "No valid calib data on dev, use local cache!"},
        // Newer on the device, but no package to fetch (size 0).
        {__LINE__, "stale local file", k40, 0, {1, 0, 5, 1800000000, 0, 0}, k40, 0, true, {},
         "calib not valid: set freq to [40000000, 0]"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.label);
        answer_freq(r.f0, r.f1);
        answer(PARAM_INFO_CALIB, &r.ci, sizeof r.ci);
        cam().sets.clear();
        open();
        EXPECT_EQ(pv()->freq0, r.want_f0);
        EXPECT_EQ(pv()->freq1, r.want_f1);
        EXPECT_EQ(pv()->dual_freq, r.want_f1 != 0);
        EXPECT_EQ(pv()->calib_mounted, r.mounted);
        EXPECT_EQ(pv()->f_en_pix_calib, r.mounted);
        EXPECT_EQ(filter_on(VEZOR_FILTER_ID_PIXEL_CALIB), r.mounted);
        EXPECT_EQ(sent_u32(PARAM_DUAL_MOD_FREQ), r.sent_f0);
        EXPECT_NE(log_text().find(r.log), std::string::npos);
        vezor_dev_info_t info;
        ASSERT_NE(vezor_dev_get_info(&d_, &info), nullptr);
        ASSERT_EQ(info.calib.n_freq, 2u);
        EXPECT_EQ(info.calib.freq_list[0], k120);
        EXPECT_EQ(info.calib.freq_list[1], k40);
        vezor_dev_close(&d_);
    }
    EXPECT_NE(log_text().find("local param (ts=1700000001) is not up-to-date (dev ts=1800000000)"),
              std::string::npos);
    EXPECT_NE(log_text().find("---- Load calibration data from device failed"), std::string::npos);
}

// Use cases: calibrated marks from the calibrated list, the rate and
// format each sends, and the format switch that HDR makes and undoes.
TEST_F(ImxDrv, UseCasesAndHdrSwitching)
{
    install_calib();
    answer_freq(k120, 0);
    open();
    vezor_use_case_info_t uc[4];
    ASSERT_EQ(vezor_use_case_list(&d_, uc, 4), 3);
    EXPECT_TRUE(uc[0].is_calibrated);
    EXPECT_TRUE(uc[1].is_calibrated);
    EXPECT_FALSE(uc[2].is_calibrated); // 20 MHz is not calibrated
    EXPECT_STREQ(uc[1].name, "Far : 120/40MHz");

    cam().sets.clear();
    ASSERT_EQ(vezor_use_case_set_uid(&d_, 1), 0);
    ASSERT_EQ(vezor_use_case_set_uid(&d_, 0), 0);
    EXPECT_EQ(sent_u32(PARAM_FRAME_RATE), (std::vector<uint32_t>{30, 30}));
    EXPECT_EQ(sent_u32(PARAM_FRAME_FORMAT), (std::vector<uint32_t>{17, 16}));
    EXPECT_NE(vezor_use_case_set_uid(&d_, 3), 0);
    vezor_use_case_info_t cur;
    ASSERT_EQ(vezor_get_cur_use_case(&d_, &cur), 0);
    EXPECT_EQ(cur.uid, 0);

    cam().sets.clear();
    ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_HDR, 500u | 300u << 16));
    EXPECT_EQ(vz_priv_get_fmt(&d_), 15u);
    EXPECT_TRUE(pv()->f_en_hdr);
    EXPECT_EQ(pv()->intg_time, 500u);
    ASSERT_EQ(vezor_use_case_set_uid(&d_, 0), 0); // HDR on: the HDR format
    ASSERT_EQ(vezor_filter_disable(&d_, VEZOR_FILTER_ID_HDR), 0);
    EXPECT_FALSE(pv()->f_en_hdr);
    EXPECT_EQ(pv()->hdr_saved_fmt, -1);
    EXPECT_EQ(sent_u32(PARAM_FRAME_FORMAT), (std::vector<uint32_t>{15, 15, 16}));
    EXPECT_EQ(sent_u32(PARAM_HDR_INTG_TIME, 0) , (std::vector<uint32_t>{300, 0}));
    EXPECT_NE(log_text().find("fmt auto change: 16->15"), std::string::npos);
    EXPECT_NE(log_text().find("fmt auto change: 15->16"), std::string::npos);

    // Already in the HDR format: HDR goes on without a switch, and off
    // without one when nothing was saved.
    const uint32_t f15 = 15;
    ASSERT_TRUE(set_param(PARAM_FRAME_FORMAT, &f15, 4));
    cam().sets.clear();
    ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_HDR, 500u | 300u << 16));
    ASSERT_EQ(vezor_filter_disable(&d_, VEZOR_FILTER_ID_HDR), 0);
    EXPECT_TRUE(sent_u32(PARAM_FRAME_FORMAT).empty());
    EXPECT_FALSE(pv()->f_en_hdr);
}

// A frequency change remounts the calibration (per-pixel correction on
// exactly when the new frequency is calibrated) and takes the filter
// presets of the frequency unless the bilateral filter was set up by
// strength; the pair path keeps every range current too.
TEST_F(ImxDrv, FrequencyChangesRemountAndPreset)
{
    install_calib();
    answer_freq(k120, 0);
    open();
    const struct {
        int line;
        uint32_t f0, f1;
        bool mounted;
        uint32_t fly;
        float sr, ss;
    } rows[] = {
        {__LINE__, k40, 0, true, 4, 0.05f, 0.06f},
        {__LINE__, 15000000, 0, false, 10, 0.05f, 0.2f},
        {__LINE__, 5000000, 0, false, 0, 0.05f, 0.2f}, // below 12 MHz: sigmas kept
        {__LINE__, k120, k40, true, 2, 0.05f, 0.01f},
        {__LINE__, k120, k20, false, 2, 0.05f, 0.01f},
        {__LINE__, k120, 0, true, 2, 0.05f, 0.01f},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        const uint32_t v[2] = {r.f0, r.f1};
        ASSERT_TRUE(r.f1 ? set_param(PARAM_DUAL_MOD_FREQ, v, 8) : set_param(PARAM_MOD_FREQ, v, 4));
        imx_priv_t *p = pv();
        EXPECT_EQ(p->freq0, r.f0);
        EXPECT_EQ(p->freq1, r.f1);
        EXPECT_EQ(p->dual_freq, r.f1 != 0);
        EXPECT_EQ(p->calib_mounted, r.mounted);
        EXPECT_EQ(p->f_en_pix_calib, r.mounted);
        EXPECT_EQ(p->unamb_range, vzt::imx_drv_range(r.f0));
        EXPECT_EQ(p->unamb_range0, r.f1 ? vzt::imx_drv_range(r.f0) : 0u);
        EXPECT_EQ(p->unamb_range1, vzt::imx_drv_range(r.f1));
        EXPECT_EQ(p->f_param_flyfilter_th, r.fly);
        EXPECT_FLOAT_EQ(p->f_param_bpf_sigma_range, r.sr);
        EXPECT_FLOAT_EQ(p->f_param_bpf_sigma_spatial, r.ss);
    }
    EXPECT_EQ(vzt::imx_drv_range(k120), 1249u);

    // Strength 100: sigma spatial 0.1, sigma range 0.25; no frequency moves them.
    ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_DEPTH_FILTER, 0xF0u | 100u << 8));
    const uint32_t f = k40;
    ASSERT_TRUE(set_param(PARAM_MOD_FREQ, &f, 4));
    EXPECT_EQ(pv()->f_param_flyfilter_th, 2u);
    EXPECT_FLOAT_EQ(pv()->f_param_bpf_sigma_spatial, 0.1f);
    EXPECT_FLOAT_EQ(pv()->f_param_bpf_sigma_range, 0.25f);
    EXPECT_FLOAT_EQ(pv()->bpf_ctx.sigma_range, 0.25f);
}

// ROI: binning sets the working size (bilateral context, lens map, a
// mount cut to it); binning above 3 takes the extents; reversed extents
// and extents too wide for any image are refused and change nothing.
TEST_F(ImxDrv, RoiChangesTheWorkingSize)
{
    install_calib();
    answer_freq(k120, 0);
    open();
    const struct {
        int line;
        uint16_t srow, erow, scol, ecol;
        uint8_t binning;
        bool ok;
        uint16_t w, h;
    } rows[] = {
        {__LINE__, 0, 479, 0, 639, 1, true, 320, 240},
        {__LINE__, 0, 479, 0, 639, 3, true, 80, 60},
        {__LINE__, 20, 119, 10, 209, 4, true, 200, 100},
        {__LINE__, 120, 119, 10, 209, 4, false, 200, 100},  // rows reversed
        {__LINE__, 0, 479, 300, 299, 0, false, 200, 100},   // columns reversed
        {__LINE__, 0, 0, 0, 65535, 4, false, 200, 100},     // 65536 wide
        {__LINE__, 0, 479, 0, 639, 0, true, 640, 480},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        vezor_param_roi_t roi = {r.srow, r.erow, r.scol, r.ecol, r.binning, 0};
        const std::string before = log_text();
        ASSERT_TRUE(set_param(PARAM_ROI, &roi, sizeof roi));
        imx_priv_t *p = pv();
        EXPECT_EQ(p->work_w, r.w);
        EXPECT_EQ(p->work_h, r.h);
        EXPECT_EQ(p->bpf_ctx.w, r.w);
        EXPECT_EQ(p->bpf_ctx.h, r.h);
        EXPECT_EQ(log_text().find("roi refused", before.size()) != std::string::npos, !r.ok);
        if (r.ok) {
            EXPECT_EQ(p->roi_row, r.srow);
        }
        // The calibration follows the window (the file covers 640 x 480).
        EXPECT_TRUE(p->calib_mounted);
        ASSERT_NE(p->calc_model->drnu_tbl[0], nullptr);
        EXPECT_EQ(p->calc_model->tbl_w[0], r.w);
        if (r.binning <= 3 && r.ok) {
            vz_calib_len_map_t *m = vz_priv_get_len_calib_handle(&d_);
            EXPECT_EQ(m->w, r.w);
            EXPECT_EQ(m->h, r.h);
        }
    }
}

// Every filter id: what enabling and disabling give, and what they change.
TEST_F(ImxDrv, FilterSwitches)
{
    install_calib();
    answer_freq(k120, 0);
    open();
    imx_priv_t *p = pv();
    const struct {
        int line;
        vezor_filter_id_e id;
        uint32_t arg;
        bool on, off;
        const uint8_t *flag;
    } rows[] = {
        {__LINE__, VEZOR_FILTER_ID_LEN_CALIB, 0, true, true, nullptr},
        {__LINE__, VEZOR_FILTER_ID_PIXEL_CALIB, 0, true, true, &p->f_en_pix_calib},
        {__LINE__, VEZOR_FILTER_ID_DEPTH_FILTER, 1, true, true, &p->f_en_bpf2d_iir},
        {__LINE__, VEZOR_FILTER_ID_RESERVED, 0, false, false, nullptr},
        {__LINE__, VEZOR_FILTER_ID_AMP, 100, true, true, &p->f_en_amp},
        {__LINE__, VEZOR_FILTER_ID_AUTO_INTG, 700, true, true, &p->f_en_auto_intg},
        {__LINE__, VEZOR_FILTER_ID_SYNC_DELAY, 9, true, true, &p->f_en_sync_delay},
        {__LINE__, VEZOR_FILTER_ID_TEMP_MONITOR, 0, true, true, &p->f_en_temp_monitor},
        {__LINE__, VEZOR_FILTER_ID_HDR, 500u | 300u << 16, true, true, &p->f_en_hdr},
        {__LINE__, VEZOR_FILTER_ID_OFFSET, 0, true, true, &p->f_en_offset},
        {__LINE__, VEZOR_FILTER_ID_SPORT_MODE, 0, false, false, nullptr},
        {__LINE__, VEZOR_FILTER_ID_SYS_CALIB, 0, false, true, nullptr},
        {__LINE__, VEZOR_FILTER_ID_AMBIENT_LIGHT_CALIB, 0, false, true, nullptr},
        {__LINE__, VEZOR_FILTER_ID_FLYNOISE, 200, true, true, &p->f_en_flyfilter},
        {__LINE__, VEZOR_FILTER_ID_TEMP_CALIB, 0, true, true, &p->f_en_temp_calib},
        {__LINE__, (vezor_filter_id_e)15, 0, false, false, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(filter_on(r.id, r.arg), r.on);
        if (r.flag && r.on) {
            EXPECT_EQ(*r.flag, 1);
        }
        EXPECT_EQ(vezor_filter_disable(&d_, r.id) == 0, r.off);
        if (r.flag && r.off) {
            EXPECT_EQ(*r.flag, 0);
        }
    }
    // Arguments: the threshold stops at 31; auto integration asks the device
    // once; the offset takes millimetres and a scale in thousandths.
    ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_FLYNOISE, 200));
    EXPECT_EQ(p->f_param_flyfilter_th, 31u);
    cam().sets.clear();
    ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_AUTO_INTG, 700));
    ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_AUTO_INTG, 700));
    EXPECT_EQ(sent_u32(PARAM_INTG_TIME), (std::vector<uint32_t>{65535u | 700u << 16}));
    ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_OFFSET, (uint16_t)-25 | 1010u << 16));
    EXPECT_EQ(p->f_param_offset_mm, -25);
    EXPECT_FLOAT_EQ(p->f_param_scale, 1.01f);
    ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_OFFSET, 0)); // scale 0 means 1
    EXPECT_FLOAT_EQ(p->f_param_scale, 1.0f);
    ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_AMP, 77));
    EXPECT_EQ(p->f_param_min_amp, 77);
}

// The bilateral strength of mode 0xF0 as real quotients: sigma spatial
// strength / 1000, sigma range (strength - 50) / 250 + 0.05 above 49; the
// median stays on only above 50.
TEST_F(ImxDrv, BilateralStrength)
{
    open();
    const struct {
        int line;
        uint8_t strength;
        float ss, sr;
        bool median;
    } rows[] = {
        {__LINE__, 0, 0.0f, 0.05f, false},   {__LINE__, 49, 0.049f, 0.05f, false},
        {__LINE__, 50, 0.05f, 0.05f, false}, {__LINE__, 51, 0.051f, 0.054f, true},
        {__LINE__, 150, 0.15f, 0.45f, true}, {__LINE__, 255, 0.255f, 0.87f, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_DEPTH_FILTER, 0xF0u | (uint32_t)r.strength << 8));
        imx_priv_t *p = pv();
        EXPECT_NEAR(p->f_param_bpf_sigma_spatial, r.ss, 1e-6);
        EXPECT_NEAR(p->f_param_bpf_sigma_range, r.sr, 1e-6);
        EXPECT_EQ(p->f_en_median, r.median);
        EXPECT_EQ(p->f_param_bpf_range_max, 1024);
        // The context was rebuilt with them.
        EXPECT_EQ(p->bpf_ctx.sigma_range, p->f_param_bpf_sigma_range);
        EXPECT_EQ(p->bpf_ctx.range_max, 1024.0f);
    }
}

vz_frame_desc_t desc_of(uint16_t fmt, uint32_t size, uint16_t w, uint16_t h, int16_t cb,
                        int16_t ib, uint32_t meta)
{
    vz_frame_desc_t d;
    std::memset(&d, 0, sizeof d);
    d.frame_size = size;
    d.frame_idx = 7;
    d.frame_format = fmt;
    d.fmt.lo.width = w;
    d.fmt.lo.height = h;
    d.fmt.lo.cb_temp = cb;
    d.fmt.lo.ib_temp = ib;
    d.fmt.lo.cap_time = 13u | 45u << 5 | 30u << 11 | 1000u << 17;
    d.ext = meta;
    return d;
}

// Frame information: default size, bytes per pixel, temperatures checked
// and smoothed, integration time from the meta data, receive time.
TEST_F(ImxDrv, FrameInformation)
{
    open();
    // An IB reading far from CB: CB - 10 degC, reported once for the run
    // (before the history of seven frames is full).
    for (int k = 0; k < 3; k++) {
        const vz_frame_desc_t d = desc_of(16, 4, 1, 1, 400, 1300, 0);
        vezor_frame_info_t info;
        ASSERT_TRUE(imx_frame_get_info(row(), &info, &d, nullptr, 0));
        EXPECT_EQ(info.temp0, 400);
        EXPECT_EQ(info.temp1, 300);
        EXPECT_EQ(info.depth, 4);
    }
    const std::string t = log_text();
    const size_t first = t.find("wrong IB temp 1300 detected");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(t.find("wrong IB temp 1300 detected", first + 1), std::string::npos);

    const uint32_t n = 640 * 480 * 2 + 600;
    const struct {
        int line;
        const char *label;
        uint32_t meta;
        uint32_t len;
        uint16_t version;
        uint32_t want;
    } rows[] = {
        {__LINE__, "layout at 367", 600, n, 0x456, 500},
        {__LINE__, "layout at 367, other version", 600, n, 0x556, 500},
        {__LINE__, "layout at 287", 600, n, 0x518, 500},
        {__LINE__, "unknown layout", 600, n, 0x123, 1},
        {__LINE__, "587 bytes are no meta data", 587, n, 0x456, 0},
        {__LINE__, "meta data as long as the frame", 600, 600, 0x456, 0},
        {__LINE__, "no data", 600, 0, 0x456, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.label);
        std::vector<uint8_t> data = emucam::imx_meta(r.meta < 588 ? 600 : r.meta, 500, r.version);
        data.resize(n, 0);
        const vz_frame_desc_t d = desc_of(16, n, 0, 0, 300, 320, r.meta);
        vezor_frame_info_t info;
        ASSERT_TRUE(imx_frame_get_info(row(), &info, &d, r.len ? data.data() : nullptr, r.len));
        EXPECT_EQ(info.width, 640u);
        EXPECT_EQ(info.height, 480u);
        EXPECT_EQ(info.depth, 2);
        EXPECT_EQ(info.frame_idx, 7);
        EXPECT_EQ(info.meta_size, r.meta);
        EXPECT_EQ(info.meta_intg, r.want);
        EXPECT_EQ(info.temp0, 300);
        EXPECT_EQ(info.temp1, 320);
        EXPECT_EQ(info.rx_us, 64000u);
        EXPECT_EQ(info.rx_ts % 86400, 13u * 3600 + 45 * 60 + 30);
    }

    // Seven steady frames fill the history; a jump of 20 degC is smoothed.
    for (int k = 0; k < 7; k++) {
        const vz_frame_desc_t d = desc_of(16, 4, 1, 1, 350, 360, 0);
        vezor_frame_info_t info;
        ASSERT_TRUE(imx_frame_get_info(row(), &info, &d, nullptr, 0));
    }
    const vz_frame_desc_t d = desc_of(16, 4, 1, 1, 550, 360, 0);
    vezor_frame_info_t info;
    ASSERT_TRUE(imx_frame_get_info(row(), &info, &d, nullptr, 0));
    EXPECT_EQ(info.temp0, 350);
    EXPECT_NE(log_text().find("cb temp jump: Tcb in hdr=550, Tcb filterd=350"), std::string::npos);

    // A rate just set is the measured rate of the next frame.
    const uint32_t fps = 25;
    ASSERT_TRUE(set_param(PARAM_FRAME_RATE, &fps, 4));
    ASSERT_TRUE(imx_frame_get_info(row(), &info, &d, nullptr, 0));
    EXPECT_FLOAT_EQ(pv()->fps_measured, 25.0f);
    // Gray frames are taken out of a single-frame request only.
    info.frame_format = FRAME_FMT_GRAY;
    uint8_t buf[4] = {};
    EXPECT_EQ(imx_frame_raw_proc(row(), buf, 4, 1, &info), VZ_DRV_FRAMES_TAKEN);
    EXPECT_EQ(imx_frame_raw_proc(row(), buf, 4, 2, &info), 0);
    info.frame_format = 16;
    EXPECT_EQ(imx_frame_raw_proc(row(), buf, 4, 1, &info), 0);
}

// Lens scaling: by whole factors of the record's size only; a record of
// size 0 scales to nothing.
TEST(ImxLens, ScalesByWholeFactorsOnly)
{
    vzt::ImxRig rig;
    rig.pv->dev_lens_valid = 1;
    vz_calib_len_param_t &l = rig.pv->dev_lens;
    l.cx = 320.5, l.cy = 240.25, l.fx = 500, l.fy = 501;
    l.dcoef[0] = 0.125;
    l.n_dcoef = 5;
    const struct {
        int line;
        uint32_t iw, ih;
        int32_t w, h;
        bool ok;
        double s;
    } rows[] = {
        {__LINE__, 640, 480, 640, 480, true, 1},  {__LINE__, 640, 480, 320, 240, true, 2},
        {__LINE__, 640, 480, 80, 60, true, 8},    {__LINE__, 640, 480, 300, 240, false, 0},
        {__LINE__, 640, 480, 1280, 960, false, 0}, {__LINE__, 640, 480, 0, 480, false, 0},
        {__LINE__, 0, 0, 640, 480, false, 0},     {__LINE__, 640, 0, 640, 480, false, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        l.img_w = r.iw, l.img_h = r.ih;
        vz_calib_len_param_t out;
        std::memset(&out, 0, sizeof out);
        ASSERT_EQ(imx_drv_lens_param_get(&rig.row, &out, (uint32_t)r.w, (uint32_t)r.h, 0), r.ok);
        if (!r.ok)
            continue;
        EXPECT_DOUBLE_EQ(out.cx, 320.5 / r.s);
        EXPECT_DOUBLE_EQ(out.cy, 240.25 / r.s);
        EXPECT_DOUBLE_EQ(out.fx, 500 / r.s);
        EXPECT_DOUBLE_EQ(out.fy, 501 / r.s);
        EXPECT_DOUBLE_EQ(out.dcoef[0], 0.125);
        EXPECT_EQ(out.img_w, (uint32_t)r.w);
        EXPECT_EQ(out.img_h, (uint32_t)r.h);
    }
    EXPECT_EQ(imx_use_case_list(&rig.row, nullptr, 3), -1);
    uint32_t list[37], count = 99;
    EXPECT_EQ(imx_calib_freq_list_get(&rig.row, list, &count), 0u);
    EXPECT_EQ(count, 99u); // untouched without calibrated frequencies
}

} // namespace
