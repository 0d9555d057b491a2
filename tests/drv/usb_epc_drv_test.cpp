// The EPC driver through the public calls, real libusb and the emulated
// camera's EPC personality: the sensor set-up at open, the choice of the
// modulation frequency against the calibration (local file, fetched
// package, device frequency), lens files, the filter switches and ROI
// binning. Where the driver's choice matters, frames the camera rendered
// under the host's settings are decoded and measured against the scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "epc_budget.h"
#include "epc_usb_fixture.h"

namespace {

using emucam::rd32;
using vzt::Grabbed;
using vzt::Worst;

constexpr uint32_t k12 = 12000000, k20 = 20000000, k24 = 24000000;

// A sensor register access as the camera saw it.
struct RegAccess {
    char op; // 'w' or 'r'
    uint32_t addr;
    std::vector<uint32_t> vals;
    bool operator==(const RegAccess &o) const
    {
        return op == o.op && addr == o.addr && vals == o.vals;
    }
};

std::ostream &operator<<(std::ostream &os, const RegAccess &a)
{
    os << a.op << " " << a.addr << " [";
    for (uint32_t v : a.vals)
        os << " 0x" << std::hex << v << std::dec;
    return os << " ]";
}

std::vector<RegAccess> reg_accesses(const emucam::Camera &c)
{
    std::vector<RegAccess> out;
    for (const emucam::CmdLog &e : c.log()) {
        if (e.request != emucam::kReqReg || e.in || e.value > 1 || e.data.size() < 7)
            continue;
        EXPECT_EQ(e.data[0], emucam::kEpcRegTarget) << "register target";
        RegAccess a{e.value == 0 ? 'w' : 'r', rd32(e.data.data() + 1), {}};
        if (e.value == 0)
            for (size_t o = 7; o + 4 <= e.data.size(); o += 4)
                a.vals.push_back(rd32(e.data.data() + o));
        out.push_back(a);
    }
    return out;
}

// Parameter ids the host set on the camera, in order.
std::vector<uint8_t> params_set(const emucam::Camera &c)
{
    std::vector<uint8_t> ids;
    for (const emucam::CmdLog &e : c.log())
        if (e.request == emucam::kReqDev && e.value == 3 && !e.in)
            for (size_t o = 0; o + emucam::kParamItemLen <= e.data.size(); o += emucam::kParamItemLen)
                ids.push_back(e.data[o]);
    return ids;
}

class EpcUsb : public vzt::EpcUsbTest {
protected:
    // Decodes a captured frame and measures it against what the camera saw,
    // with the calibrated budget when 'calibrated'.
    void expect_scene(const Grabbed &g, uint32_t freq, bool calibrated)
    {
        const uint32_t w = g.info.width, h = g.info.height;
        const vzt::synth::Scene sc = cam([&](emucam::EpcCamera &c) { return c.scene(w, h); });
        const vzt::synth::CameraError e = cam([](emucam::EpcCamera &c) { return c.error; });
        const double amp = sc.amp_all, dmax = *std::max_element(sc.dist_mm.begin(), sc.dist_mm.end());
        const uint32_t range = vzt::epc_range_mm(freq);
        const double b = calibrated ? vzt::epc_budget_calib_mm(freq, range, amp, dmax, e, e.gslope)
                                    : vzt::epc_budget_mm(freq, range, amp, dmax);
        const Worst wst = Worst::of(dist_u16(g), sc.dist_mm);
        EXPECT_LE(wst.err, b) << "pixel " << wst.at << " of " << w << " x " << h;
    }
};

TEST_F(EpcUsb, OpenSetsUpTheSensorAndSendsTheHostTime)
{
    add_epc();
    const time_t t0 = time(nullptr);
    ASSERT_TRUE(open());
    EXPECT_STREQ(dev_.product, "EMU-M1-A");
    const std::vector<RegAccess> want = {
        {'w', 139, {2}},      {'w', 113, {0, 0, 0}}, {'w', 174, {4}},
        {'r', 34, {}},        {'w', 34, {0x0131}},   {'r', 37, {}},
        {'w', 37, {0x0272}},  {'r', 40, {}},         {'w', 40, {0x0F3F}},
        {'r', 43, {}},        {'w', 43, {0x8030}},   {'w', 17, {250}},
        {'r', 18, {}},
    };
    const std::vector<RegAccess> got = cam([](emucam::EpcCamera &c) { return reg_accesses(c); });
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(got[i], want[i]) << "access " << i;

    uint8_t len = 0, v[18];
    ASSERT_TRUE(cam([&](emucam::EpcCamera &c) { return c.param(PARAM_SYNC_SYS_TIME, &len, v); }));
    EXPECT_NEAR((double)rd32(v), (double)t0, 3.0) << "seconds of the host time";
    EXPECT_GE(rd32(v + 4), 100u);
    EXPECT_LT(rd32(v + 4), 1000100u);

    vezor_dev_info_t info;
    ASSERT_NE(vezor_dev_get_info(&dev_, &info), nullptr);
    EXPECT_STREQ(info.chip.name, "EPC chip driver");
    EXPECT_EQ(info.chip.uniq_id, emucam::epc_param_id());
}

TEST_F(EpcUsb, FailedRegisterAccessFailsTheOpenAndLeavesNothing)
{
    add_epc();
    // The first register write (register 139) stalls.
    cam_->inject({emucam::Ep::CtrlOut, emucam::Act::Stall, emucam::kReqReg, 0, 1});
    EXPECT_FALSE(open());
    EXPECT_EQ(dev_.handler, nullptr);
    const std::string log = log_text();
    EXPECT_NE(log.find("reg write fail!"), std::string::npos);
    EXPECT_NE(log.find("Driver init failed"), std::string::npos);

    // The row is free again: the next open sets the sensor up whole.
    cam_->clear_faults();
    cam([](emucam::EpcCamera &c) { c.clear_log(); });
    ASSERT_TRUE(open());
    EXPECT_EQ(cam([](emucam::EpcCamera &c) { return reg_accesses(c).size(); }), 13u);
    EXPECT_EQ(cam([](emucam::EpcCamera &c) { return c.reg(emucam::kEpcRegTarget, 34); }), 0x0131u);
}

// The modulation frequency decided at open, against the calibration found
// locally or on the device and the frequency the device reports; the
// camera then renders at the frequency it holds, so the decode matches the
// scene only when the driver decodes at that same frequency.
TEST_F(EpcUsb, FrequencyDecidedAtOpen)
{
    constexpr uint32_t kRefuse = 0xFFFFFFFF; // the device refuses the frequency read
    struct Row {
        int line;
        const char *label;
        std::vector<uint32_t> file;    // calibrated frequencies of the local file
        std::vector<uint32_t> package; // ... of the package on the device
        uint32_t dev_freq;
        uint32_t want_freq;
        int want_set; // the host set PARAM_MOD_FREQ (1), did not (0), either (-1)
        bool calibrated;
        const char *want_log;
    } rows[] = {
        {__LINE__, "file calibrates the device's frequency", {k12, k24}, {}, k24, k24, 0, true,
         "adapting to device MOD_FREQ : [24000000, 0] HZ"},
        {__LINE__, "file calibrates another frequency", {k12}, {}, k20, k12, 1, true,
         "set device freq to calibrated freq: [12000000, 0]"},
        {__LINE__, "file, frequency unreadable", {k12}, {}, kRefuse, k12, 1, true,
         "get mod freq failed"},
        {__LINE__, "no calibration, device frequency kept", {}, {}, k20, k20, 0, false,
         "calib not valid: set freq to 20000000"},
        {__LINE__, "no calibration, frequency unreadable", {}, {}, kRefuse, k12, 1, false,
         "calib not valid: set freq to 12000000"},
        {__LINE__, "package fetched from the device", {}, {k24}, k12, k24, 1, true,
         "Load calibration data from device OK"},
        {__LINE__, "no calibration, device reports no frequency", {}, {}, 0, k12, -1, false,
         "calib not valid"},
    };
    bool first = true;
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        if (!first) {
            vezor_dev_close(&dev_);
            tb_.reset(); // a fresh bus and camera for each case
            tb_ = std::make_unique<emucam::UsbTestbed>();
        }
        first = false;
        unlink(param_file().c_str());
        add_epc();
        vzt::synth::CameraError e;
        if (!r.file.empty() || !r.package.empty())
            e.goffset = 80.0; // uncalibrated decoding is 80 mm off
        cam([&](emucam::EpcCamera &c) {
            c.error = e;
            c.set_plane(1800.0, 1000.0, 0.5, 0.5);
            const uint8_t f[4] = {(uint8_t)r.dev_freq, (uint8_t)(r.dev_freq >> 8),
                                  (uint8_t)(r.dev_freq >> 16), (uint8_t)(r.dev_freq >> 24)};
            c.set_param(PARAM_MOD_FREQ, f, 4);
            c.refuse_param_get(PARAM_MOD_FREQ, r.dev_freq == kRefuse);
            if (!r.package.empty())
                c.store_calibration(emucam::epc_param_file(e, r.package, false, 1700000100), 1700000100);
        });
        if (!r.file.empty()) {
            ASSERT_EQ(system(("mkdir -p '" + prefix_ + "'").c_str()), 0);
            vzt::write_bytes(param_file(), emucam::epc_param_file(e, r.file, false, 1700000000));
        }
        const size_t log_mark = log_text().size();
        ASSERT_TRUE(open());
        cam([](emucam::EpcCamera &c) { c.refuse_param_get(PARAM_MOD_FREQ, false); });
        const std::string log = log_text().substr(log_mark);
        EXPECT_NE(log.find(r.want_log), std::string::npos) << r.want_log;

        const uint32_t held = cam([](emucam::EpcCamera &c) { return c.mod_freq(); });
        EXPECT_EQ(held ? held : k12, r.want_freq);
        const std::vector<uint8_t> set = cam([](emucam::EpcCamera &c) { return params_set(c); });
        if (r.want_set >= 0) {
            EXPECT_EQ(std::count(set.begin(), set.end(), (uint8_t)PARAM_MOD_FREQ) > 0, r.want_set == 1);
        }

        vezor_dev_info_t info;
        ASSERT_NE(vezor_dev_get_info(&dev_, &info), nullptr);
        const std::vector<uint32_t> &cal = r.file.empty() ? r.package : r.file;
        ASSERT_EQ(info.calib.n_freq, (uint32_t)cal.size());
        for (size_t i = 0; i < cal.size(); i++)
            EXPECT_EQ(info.calib.freq_list[i], cal[i]);

        const std::vector<Grabbed> g = grab(1);
        ASSERT_EQ(g.size(), 1u);
        EXPECT_EQ(cam([](emucam::EpcCamera &c) { return c.capture().freq; }), r.want_freq);
        expect_scene(g[0], r.want_freq, r.calibrated);
    }
}

TEST_F(EpcUsb, StaleLocalFileIsReplacedFromTheDevice)
{
    // The device's calibration is newer than the local file: the package
    // is fetched over it, and its (other) frequency is the one decoded.
    add_epc();
    vzt::synth::CameraError e;
    e.goffset = -60.0;
    cam([&](emucam::EpcCamera &c) {
        c.error = e;
        c.set_plane(2500.0, 900.0);
        c.store_calibration(emucam::epc_param_file(e, {k20}, false, 1700000500), 1700000500);
    });
    ASSERT_EQ(system(("mkdir -p '" + prefix_ + "'").c_str()), 0);
    vzt::write_bytes(param_file(), emucam::epc_param_file(e, {k24}, false, 1700000000));
    ASSERT_TRUE(open());
    EXPECT_NE(log_text().find("is not up-to-date"), std::string::npos);
    EXPECT_EQ(cam([](emucam::EpcCamera &c) { return c.mod_freq(); }), k20);
    // The fetch streamed the package as frames without temperatures; the
    // frames after it carry the boards' own (their median filter starts
    // afresh), and decode to the scene.
    const std::vector<Grabbed> g = grab(8);
    ASSERT_EQ(g.size(), 8u);
    for (const Grabbed &f : g)
        expect_scene(f, k20, true);
    ASSERT_GE(seen_.size(), 8u);
    for (const vezor_frame_info_t &i : seen_) { // the callback's frames too
        EXPECT_EQ(i.temp0, 350) << "frame " << i.frame_idx;
        EXPECT_EQ(i.temp1, 360) << "frame " << i.frame_idx;
    }
}

TEST_F(EpcUsb, CalibrationInALongPathPrefix)
{
    // The longest prefix the library keeps (255 characters): the
    // calibration file's whole name (279 characters) opens, verifies and
    // is used, not refused or cut short to a fixed room.
    std::string prefix = dir_.path() + "/";
    while (prefix.size() < 254)
        prefix += "p";
    prefix += "/";
    ASSERT_EQ(prefix.size(), 255u);
    vezor_path_set(prefix.c_str());
    prefix_ = prefix;
    add_epc();
    vzt::synth::CameraError e;
    e.goffset = 70.0;
    cam([&](emucam::EpcCamera &c) {
        c.error = e;
        c.set_plane(2200.0, 1000.0, 0.5, 0.5);
    });
    vzt::write_bytes(param_file(), emucam::epc_param_file(e, {k12}, false, 1700000000));
    ASSERT_TRUE(open());
    vezor_dev_info_t info;
    ASSERT_NE(vezor_dev_get_info(&dev_, &info), nullptr);
    EXPECT_EQ(info.calib.n_freq, 1u);
    const std::vector<Grabbed> g = grab(1);
    ASSERT_EQ(g.size(), 1u);
    expect_scene(g[0], k12, true);
}

TEST_F(EpcUsb, LensParametersFromLensFiles)
{
    add_epc();
    // Without a lens file: the built-in lens.
    ASSERT_TRUE(open());
    vezor_len_param_t l;
    ASSERT_TRUE(vezor_lens_param_get(&dev_, &l, 0));
    EXPECT_NEAR(l.cx, 157.262, 1e-3);
    EXPECT_NEAR(l.fy, 204.817, 1e-3);
    vezor_dev_close(&dev_);

    const std::string id = std::to_string(emucam::epc_param_id());
    struct Row {
        int line;
        const char *label;
        std::string name;
        bool bin;
        float cx, cy, fx, fy, k0;
    } rows[] = {
        {__LINE__, "text file with the parameter id", "lens_param_" + id + ".txt", false, 161.5f, 118.25f, 212.0f, 209.5f, -0.31f},
        {__LINE__, "text file without it", "lens_param.txt", false, 150.0f, 125.0f, 190.0f, 188.0f, 0.12f},
        {__LINE__, "binary model with the parameter id", "lens_param_" + id + ".bin", true, 158.75f, 121.5f, 205.25f, 203.0f, -0.2f},
        {__LINE__, "binary model without it", "lens_param.bin", true, 163.0f, 117.0f, 199.5f, 197.25f, 0.05f},
    };
    ASSERT_EQ(system(("mkdir -p '" + prefix_ + "'").c_str()), 0);
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        const std::string path = prefix_ + r.name;
        if (r.bin) {
            vzt::LensModel m;
            m.cx = r.cx, m.cy = r.cy, m.fx = r.fx, m.fy = r.fy;
            m.dcoef[0] = r.k0;
            m.w = 320, m.h = 240;
            m.grad.assign(320 * 240, 1.0f);
            m.reflect.assign(320 * 240, 0.0f);
            vzt::write_bytes(path, vzt::lens_model_bytes(m));
        } else {
            char txt[200];
            std::snprintf(txt, sizeof txt, "%.4f %.4f %.4f %.4f %.4f 0.01 0 0 0.002 320 240\n", r.cx,
                          r.cy, r.fx, r.fy, r.k0);
            vzt::write_bytes(path, vzt::Buf(txt, txt + std::strlen(txt)));
        }
        ASSERT_TRUE(open());
        ASSERT_TRUE(vezor_lens_param_get(&dev_, &l, 0));
        EXPECT_NEAR(l.cx, r.cx, 1e-3);
        EXPECT_NEAR(l.cy, r.cy, 1e-3);
        EXPECT_NEAR(l.fx, r.fx, 1e-3);
        EXPECT_NEAR(l.fy, r.fy, 1e-3);
        EXPECT_NEAR(l.dcoef[0], r.k0, 1e-5);
        vezor_dev_info_t info;
        ASSERT_NE(vezor_dev_get_info(&dev_, &info), nullptr);
        EXPECT_NEAR(info.lens.cx, r.cx, 1e-3);

        // Half the resolution: the same lens in half-size pixels.
        ASSERT_TRUE(set_roi(1));
        ASSERT_EQ(grab(1).size(), 1u); // the handle learns the frame size from a frame
        ASSERT_TRUE(vezor_lens_param_get(&dev_, &l, 0));
        EXPECT_NEAR(l.cx, r.cx / 2, 1e-3);
        EXPECT_NEAR(l.fy, r.fy / 2, 1e-3);
        vezor_dev_close(&dev_);
        unlink(path.c_str());
    }
}

TEST_F(EpcUsb, FilterSwitches)
{
    add_epc();
    vzt::synth::CameraError e;
    ASSERT_EQ(system(("mkdir -p '" + prefix_ + "'").c_str()), 0);
    vzt::write_bytes(param_file(), emucam::epc_param_file(e, {k12}, false, 1700000000));
    ASSERT_TRUE(open());

    // Ids 3 and 15 are no filters; the others switch on and off.
    struct Row {
        int line;
        const char *label;
        int id;
        uint32_t args;
        bool on, off;
    } rows[] = {
        {__LINE__, "lens calibration", VEZOR_FILTER_ID_LEN_CALIB, 0, true, true},
        {__LINE__, "pixel calibration (matching calibration)", VEZOR_FILTER_ID_PIXEL_CALIB, 0, true, true},
        {__LINE__, "depth filter, bilateral strength 20", VEZOR_FILTER_ID_DEPTH_FILTER, 0xF0 | 20u << 8, true, true},
        {__LINE__, "reserved id", VEZOR_FILTER_ID_RESERVED, 0, false, false},
        {__LINE__, "minimum amplitude", VEZOR_FILTER_ID_AMP, 40, true, true},
        {__LINE__, "automatic integration time", VEZOR_FILTER_ID_AUTO_INTG, 5, true, true},
        {__LINE__, "sync delay", VEZOR_FILTER_ID_SYNC_DELAY, 3, true, true},
        {__LINE__, "temperature monitor", VEZOR_FILTER_ID_TEMP_MONITOR, 0, true, true},
        {__LINE__, "HDR 800 / 200 us", VEZOR_FILTER_ID_HDR, 800 | 200u << 16, true, true},
        {__LINE__, "offset", VEZOR_FILTER_ID_OFFSET, 12, true, true},
        {__LINE__, "sport mode 0", VEZOR_FILTER_ID_SPORT_MODE, 0, true, true},
        {__LINE__, "sport mode 3 (none)", VEZOR_FILTER_ID_SPORT_MODE, 3, false, true},
        {__LINE__, "system calibration (device has none)", VEZOR_FILTER_ID_SYS_CALIB, 0, false, true},
        {__LINE__, "ambient light", VEZOR_FILTER_ID_AMBIENT_LIGHT_CALIB, 150, true, true},
        {__LINE__, "fly-pixel noise", VEZOR_FILTER_ID_FLYNOISE, 40, true, true},
        {__LINE__, "temperature calibration", VEZOR_FILTER_ID_TEMP_CALIB, 0, true, true},
        {__LINE__, "id 15", 15, 0, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        EXPECT_EQ(filter_on((vezor_filter_id_e)r.id, r.args), r.on);
        EXPECT_EQ(vezor_filter_disable(&dev_, (vezor_filter_id_e)r.id) == 0, r.off);
    }

    // What the switches told the camera and the handle.
    ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_HDR, 800 | 200u << 16));
    EXPECT_EQ(dev_param_u32(PARAM_INTG_TIME) & 0xFFFF, 800u);
    EXPECT_EQ(dev_param_u32(PARAM_HDR_INTG_TIME) & 0xFFFF, 200u);
    ASSERT_EQ(vezor_filter_disable(&dev_, VEZOR_FILTER_ID_HDR), 0);
    EXPECT_EQ(dev_param_u32(PARAM_HDR_INTG_TIME) & 0xFFFF, 0u);

    ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_SPORT_MODE, 1));
    EXPECT_EQ(dev_param_u32(PARAM_FRAME_FORMAT), 4u);
    ASSERT_EQ(vezor_filter_disable(&dev_, VEZOR_FILTER_ID_SPORT_MODE), 0);
    EXPECT_EQ(dev_param_u32(PARAM_FRAME_FORMAT), 2u);

    ASSERT_EQ(vezor_filter_disable(&dev_, VEZOR_FILTER_ID_LEN_CALIB), 0);
    const vezor_lens_calib_cfg_t *lc = vezor_lens_calib_config_get(&dev_);
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(lc->en_2d_calib, 0);
    EXPECT_EQ(lc->en_3d_calib, 0);
    ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_LEN_CALIB));
    EXPECT_EQ(lc->en_2d_calib, 1);
    EXPECT_EQ(lc->en_3d_calib, 1);
    EXPECT_EQ(lc->en_dist_direct_z, 0);

    // A device with a valid system calibration: the switch takes it.
    cam([](emucam::EpcCamera &c) {
        uint8_t v[18] = {};
        emucam::wr32(v, k12);
        const float off = 0.0f, co = 1.0f;
        std::memcpy(v + 4, &off, 4);
        std::memcpy(v + 8, &co, 4);
        v[16] = 1;
        c.set_param(PARAM_SYS_CALIB_COEFF, v, 18);
    });
    EXPECT_TRUE(filter_on(VEZOR_FILTER_ID_SYS_CALIB));
}

TEST_F(EpcUsb, RoiBinningBackAndForth)
{
    add_epc();
    cam([](emucam::EpcCamera &c) { c.set_plane(1500.0, 1000.0, 2.0, 3.0); });
    ASSERT_TRUE(open());
    struct Step {
        int line;
        uint8_t binning;
        uint32_t w, h;
    } steps[] = {
        {__LINE__, 0, 320, 240}, {__LINE__, 1, 160, 120}, {__LINE__, 0, 320, 240},
        {__LINE__, 2, 80, 60},   {__LINE__, 4, 160, 60},  {__LINE__, 1, 160, 120},
        {__LINE__, 0, 320, 240},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(::testing::Message() << "line " << s.line << ": binning " << (int)s.binning);
        ASSERT_TRUE(set_roi(s.binning));
        const std::vector<Grabbed> g = grab(2);
        ASSERT_EQ(g.size(), 2u);
        EXPECT_EQ(g[1].info.width, s.w);
        EXPECT_EQ(g[1].info.height, s.h);
        expect_scene(g[1], k12, false);
        vezor_len_param_t l;
        ASSERT_TRUE(vezor_lens_param_get(&dev_, &l, 0));
        EXPECT_NEAR(l.cx, 157.262 * s.w / 320, 1e-3);
        EXPECT_NEAR(l.cy, 122.083 * s.h / 240, 1e-3);
    }
}

} // namespace
