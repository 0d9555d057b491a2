/*
 * Builds the StressDevice descriptions the stress run works with. They cover three replays written
 * from synthesized sample captures, the emulated USB EPC camera, and a replay the library records
 * from that camera with settings changed mid-capture. Each description holds the frequencies, ROIs
 * and formats the run may set, the lens the driver should report, and distance limits from
 * limits(). It also holds recorded-frame hashes for recorded() and the scene's centre distance and
 * budget. stress_scene_check applies a description to an open device: it restores the scene's
 * settings, takes one snapshot, decodes it through check_image and compares the centre window's
 * mean with the expected distance.
 */
#include "stress_devices.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string_view>

#include "epc_budget.h"
#include "rec_read_back.h"
#include "sample_capture.h"
#include "vz_test_util.h"

namespace vzt {

namespace {

constexpr uint32_t k_mhz = 1000000;
// EPC_DIST_INVALID: the EPC kernels' distance of a pixel they found invalid.
constexpr uint16_t k_epc_invalid = 65500;
// The largest offset the run sets (mm) and IMX scale (x 1000).
constexpr int k_max_offset_mm = 200;
constexpr int k_max_scale_x1000 = 1100;

// c / 2f in millimetres.
double range_mm(uint32_t f) { return 149896229000.0 / f; }

// A distance may reach the longest range of any frequency the run sets,
// stretched by the largest scale and shifted by the largest offset; a
// quarter more leaves room for calibration slopes and unwrapping steps.
ImageLimits limits(const StressDevice &d, std::vector<uint16_t> markers)
{
    // Only the longest range counts. For EPC's 12, 20 and 24 MHz, 12 MHz wins: 149896229000 /
    // 12000000 is about 12491 mm.
    double r = 0;
    for (uint32_t f : d.freqs)
        r = std::max(r, range_mm(f));
    // Only the second frequency of each pair is used for the range.
    for (const auto &p : d.freq_pairs)
        r = std::max(r, range_mm(p.second));
    ImageLimits l;
    // Continuing the EPC example: 1.25 * 12491 * 1.1 + 200 is about 17376 mm.
    l.dist_max_mm = 1.25 * r * k_max_scale_x1000 / 1000.0 + k_max_offset_mm;
    l.markers = std::move(markers);
    return l;
}

// The row and column ends are inclusive. roi(160, 120, 0, 60, 80) covers rows 60..179 and columns
// 80..239, the centre of a 320x240 frame.
vezor_param_roi_t roi(uint16_t w, uint16_t h, uint8_t binning, uint16_t r0 = 0, uint16_t c0 = 0)
{
    vezor_param_roi_t r;
    // Zeroed first so every field not set below is 0.
    std::memset(&r, 0, sizeof r);
    r.srow = r0;
    r.erow = (uint16_t)(r0 + h - 1);
    r.scol = c0;
    r.ecol = (uint16_t)(c0 + w - 1);
    r.binning = binning;
    return r;
}

vezor_len_param_t lens(float cx, float cy, float fx, float fy)
{
    vezor_len_param_t l;
    std::memset(&l, 0, sizeof l);
    l.cx = cx, l.cy = cy, l.fx = fx, l.fy = fy;
    return l;
}

// A replay: its recording read back for the frames, the scene's centre
// with the budget of one frame (a sample's budget is that of the mean over
// all its frames, whose noise term shrinks with the square root of their
// number: sqrt(frames) times it bounds one frame's).
void replay_of(StressDevice &d, const std::string &path, const SampleTruth &t)
{
    // The uri is set even when no replay frames are found. frames then stays empty, and recorded()
    // accepts any frame.
    d.uri = "file://" + path;
    const ReadBack rb = read_back(path);
    auto it = rb.frames.find("VZ_REPLAY");
    if (it != rb.frames.end()) {
        d.n_frames = (uint32_t)it->second.size();
        for (const std::string &f : it->second)
            d.frames.insert(stress_frame_hash(reinterpret_cast<const uint8_t *>(f.data()), f.size()));
    }
    d.w = t.width;
    d.h = t.height;
    d.centre_mm = t.centre_mm;
    // For example, a 10 mm budget over 16 frames becomes 40 mm for one frame.
    d.centre_budget_mm = t.budget_mm * std::sqrt((double)t.frames);
}

StressDevice imx_device(const TempDir &dir, const char *name, const char *file,
                        const ImxSampleLook &look)
{
    StressDevice d;
    d.name = name;
    d.product = look.product;
    d.imx = true;
    SampleTruth t;
    const std::string path = dir.file(file);
    // When the write fails, uri stays empty and w, h, freqs and the budget stay 0.
    if (!write_sample_imx(path, look, &t))
        return d;
    replay_of(d, path, t);
    d.freqs = {120 * k_mhz, 100 * k_mhz, 60 * k_mhz};
    d.freq_pairs = {{120 * k_mhz, 40 * k_mhz}, {120 * k_mhz, 20 * k_mhz}};
    d.rois = {roi(640, 480, 0), roi(640, 480, 1)};
    d.formats = {FRAME_FMT_QI_SHIFT_LOSSLESS, FRAME_FMT_QI_SHIFT_LOSSLESS_DUAL_FREQ};
    d.lens = lens((float)look.cx, (float)look.cy, (float)look.fx, (float)look.fy);
    d.lim = limits(d, {});
    return d;
}

std::vector<vezor_param_roi_t> epc_rois()
{
    return {roi(320, 240, 0), roi(320, 240, 1), roi(320, 240, 2), roi(160, 120, 0, 60, 80)};
}

// Copies len bytes of v into one parameter item and applies it as a batch of one. len must fit in
// param_val.
bool set_param(vezor_dev_t *dev, vezor_dev_param_e id, const void *v, uint8_t len)
{
    vezor_param_item_t it;
    std::memset(&it, 0, sizeof it);
    it.param_id = id;
    it.param_val_len = len;
    std::memcpy(&it.param_val, v, len);
    return vezor_param_batch_set(dev, &it, 1);
}

} // namespace

size_t stress_frame_hash(const uint8_t *p, size_t n)
{
    // Covers every byte of the frame. recorded() compares only this value, so equal hashes count
    // as a match.
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char *>(p), n));
}

bool StressDevice::recorded(const uint8_t *p, size_t n) const
{
    // With no recorded hashes, every frame counts as recorded.
    return frames.empty() || frames.count(stress_frame_hash(p, n)) != 0;
}

StressDevice stress_replay_epc(const TempDir &dir)
{
    StressDevice d;
    d.name = "EPC replay";
    d.product = "VZ-M2-SAMPLE";
    SampleTruth t;
    const std::string path = dir.file("stress_epc.oni");
    if (!write_sample_epc(path, &t))
        return d;
    replay_of(d, path, t);
    d.freqs = {12 * k_mhz, 20 * k_mhz, 24 * k_mhz};
    d.rois = epc_rois();
    d.formats = {FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4};
    d.lens = lens(160.0f, 120.0f, 200.0f, 200.0f); // the calibration's lens block
    d.lim = limits(d, {k_epc_invalid});
    return d;
}

StressDevice stress_replay_imx570(const TempDir &dir)
{
    return imx_device(dir, "IMX570 replay", "stress_imx570.oni", ImxSampleLook{});
}

StressDevice stress_replay_imx_other(const TempDir &dir)
{
    ImxSampleLook look;
    look.product = "VZ-Q3-SAMPLE";
    look.dev_id = (571ull << 32) | 0x57030025u;
    look.cx = 300.0, look.cy = 250.0, look.fx = 600.0, look.fy = 590.0;
    return imx_device(dir, "IMX Q3 replay", "stress_imx_q3.oni", look);
}

StressDevice stress_usb_epc()
{
    StressDevice d;
    d.name = "EPC USB";
    d.product = "EMU-M1-A";
    d.w = 320;
    d.h = 240;
    d.freqs = {12 * k_mhz, 20 * k_mhz, 24 * k_mhz};
    d.rois = epc_rois();
    d.formats = {FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4, FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2,
                 FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1};
    // No calibration and no lens file: the driver's built-in lens.
    d.lens = lens(157.262f, 122.083f, 210.783f, 204.817f);
    // This camera sends smaller frames for binning and ROIs, so the lens it reports must scale
    // with them.
    d.lens_scales = true;
    d.lim = limits(d, {k_epc_invalid});
    d.centre_mm = k_usb_plane_mm;
    // The budget is for the first frequency, the one stress_scene_check sets.
    d.centre_budget_mm =
        epc_budget_mm(d.freqs[0], epc_range_mm(d.freqs[0]), k_usb_amp, k_usb_plane_mm);
    return d;
}

StressDevice stress_replay_usb_params(vezor_dev_t *usb, const std::string &path)
{
    StressDevice d = stress_usb_epc();
    d.name = "EPC USB recording";
    d.recorded_params = true;
    const uint32_t w = d.w, h = d.h;
    // w stays 0 until the recording has been read back, which marks a failed recording to the
    // caller.
    d.w = 0;
    const vezor_param_roi_t full = roi((uint16_t)w, (uint16_t)h, 0);
    const uint32_t fps0 = 15, intg0 = 500;
    if (!set_param(usb, PARAM_ROI, &full, sizeof full) ||
        !set_param(usb, PARAM_MOD_FREQ, &d.freqs[0], 4) ||
        !set_param(usb, PARAM_FRAME_FORMAT, &d.formats[0], 4) ||
        !set_param(usb, PARAM_FRAME_RATE, &fps0, 4) || !set_param(usb, PARAM_INTG_TIME, &intg0, 4)) {
        // usb is closed on every return path.
        vezor_dev_close(usb);
        return d;
    }
    // A writable copy of the path, because fname_replay takes a non-const pointer.
    std::string name = path;
    vezor_cap_cfg_t cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.cache_frames_cnt = 4;
    cfg.fname_replay = &name[0];
    cfg.en_save_replay = 1;
    if (!vezor_cap_config_set(usb, &cfg) || !vezor_cap_start(usb)) {
        vezor_dev_close(usb);
        return d;
    }
    std::vector<uint8_t> buf(4u << 20);
    vezor_frame_t f;
    // Three frames, the changes, three frames more (each set while
    // capturing lands in the recording between its frames).
    auto frames = [&](int n) {
        // At most 50 attempts per call. The lambda returns false when fewer than n frames arrived.
        for (int tries = 0; n > 0 && tries < 50; tries++)
            if (vezor_cap_get_frames(usb, 1, buf.data(), (uint32_t)buf.size(), &f) == 1)
                n--;
        return n == 0;
    };
    const uint32_t fps1 = 10, intg1 = 700;
    // && stops at the first failure, so the changes come only after three frames have arrived.
    const bool ok = frames(3) && set_param(usb, PARAM_FRAME_RATE, &fps1, 4) &&
                    set_param(usb, PARAM_INTG_TIME, &intg1, 4) &&
                    set_param(usb, PARAM_MOD_FREQ, &d.freqs[1], 4) && frames(3);
    vezor_cap_stop(usb);
    vezor_dev_close(usb); // ends the recording
    if (!ok)
        return d;
    const ReadBack rb = read_back(path);
    auto it = rb.frames.find("VZ_REPLAY");
    // At least six recorded frames are needed: three before the changes and three after.
    if (!rb.opened || it == rb.frames.end() || it->second.size() < 6)
        return d;
    d.uri = "file://" + path;
    d.n_frames = (uint32_t)it->second.size();
    for (const std::string &fr : it->second)
        d.frames.insert(stress_frame_hash(reinterpret_cast<const uint8_t *>(fr.data()), fr.size()));
    d.w = w;
    d.h = h;
    // The scene is decoded at the first frequency, the first frames'.
    return d;
}

std::string stress_scene_check(vezor_dev_t *dev, const StressDevice &d)
{
    std::ostringstream o;
    const vezor_param_roi_t full = roi((uint16_t)d.w, (uint16_t)d.h, 0);
    const uint32_t fps = 15, intg = 500, hdr = 0;
    if (!set_param(dev, PARAM_ROI, &full, sizeof full) ||
        !set_param(dev, PARAM_MOD_FREQ, &d.freqs[0], 4) ||
        !set_param(dev, PARAM_FRAME_FORMAT, &d.formats[0], 4) ||
        !set_param(dev, PARAM_FRAME_RATE, &fps, 4) || !set_param(dev, PARAM_INTG_TIME, &intg, 4) ||
        !set_param(dev, PARAM_HDR_INTG_TIME, &hdr, 2))
        return "scene: the scene's settings cannot be set";
    vezor_filter_args_u a;
    std::memset(&a, 0, sizeof a);
    // The result is ignored, so a device without pixel calibration is still checked.
    vezor_filter_enable(dev, VEZOR_FILTER_ID_PIXEL_CALIB, &a, 0); // where there is a calibration
    vezor_cap_cfg_t cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.cache_frames_cnt = 4;
    cfg.en_fdev_rewind = 1;
    std::vector<uint8_t> raw(8u << 20);
    vezor_frame_t f;
    std::memset(&f, 0, sizeof f);
    if (!vezor_cap_config_set(dev, &cfg) ||
        !vezor_cap_snapshot(dev, raw.data(), (uint32_t)raw.size(), &f))
        return "scene: no frame from a fresh open";
    const vezor_frame_info_t &fi = f.frame_info;
    // A frame of another size means the scene's settings did not take hold.
    if (fi.width != d.w || fi.height != d.h)
        return (o << "scene: a " << fi.width << "x" << fi.height << " frame, " << d.w << "x" << d.h
                  << " expected", o.str());
    const int n = (int)(d.w * d.h);
    // Poisoned so that check_image can spot pixels the decoder did not write.
    std::vector<uint16_t> mm((size_t)n, k_poison16);
    const int rc = vezor_frame_get_dist_u16(dev, mm.data(), n, raw.data(), (int)fi.frame_size, &fi);
    const std::string bad = check_image(mm, rc, d.w, d.h, U16Kind::dist, d.lim);
    // A clean but partial result such as 0 or -1 also fails, as "does not decode".
    if (!bad.empty() || rc != n)
        return "scene: " + (bad.empty() ? std::string("the frame does not decode") : bad);
    double sum = 0;
    size_t valid = 0;
    // The window spans 3/8 to 5/8 of each axis. For 320x240 that is rows 90..149 and columns
    // 120..199, 4800 pixels.
    for (uint32_t y = 3 * d.h / 8; y < 5 * d.h / 8; y++)
        for (uint32_t x = 3 * d.w / 8; x < 5 * d.w / 8; x++)
            if (uint16_t v = mm[(size_t)y * d.w + x]; v != 0) {
                sum += v;
                valid++;
            }
    const double mean = valid ? sum / valid : 0;
    // Also fails when no pixel in the window was valid.
    if (!valid || std::fabs(mean - d.centre_mm) > d.centre_budget_mm)
        return (o << "scene: centre mean " << mean << " mm over " << valid << " pixels, "
                  << d.centre_mm << " +- " << d.centre_budget_mm << " mm expected",
                o.str());
    return "";
}

} // namespace vzt
