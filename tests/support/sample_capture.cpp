#include "sample_capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "calib_file_builder.h"
#include "epc_budget.h"
#include "imx_budget.h"
#include "imx_rig.h"
#include "record/vz_oni.h"
#include "replay_rec.h"
#include "scene_geom.h"
#include "scene_imx.h"
#include "scene_synth.h"

namespace vzt {

namespace {

using namespace synth;

constexpr uint8_t k_fps = 15;      // the calibration's frame rate too: no rate drift
constexpr uint32_t k_piece = 524288; // a recording carries the calibration in pieces of this size

enum SampleSurface { kWall, kBox, kFloor };

// A box standing on the floor in front of a wall, seen through lens l: the
// wall and the box's front face face the camera; the face's edges lie half
// a pixel beyond the outer pixels of the middle half of the image, so it
// fills exactly that half in each direction; the floor is level with the
// face's lower edge and runs from the camera to the wall. The box's sides
// and top recede from a face that hides them, since the camera looks out
// between its left and right and its top and foot.
Scene wall_box_floor(const Pinhole &l, uint32_t w, uint32_t h, double wall, double box,
                     double amp, std::vector<int> *seen)
{
    Surface face = Surface::facing(box, amp);
    face.lo = {(w / 4 - 0.5 - l.cx) / l.fx * box, (h / 4 - 0.5 - l.cy) / l.fy * box, -Surface::kInf};
    face.hi = {(3 * w / 4 - 0.5 - l.cx) / l.fx * box, (3 * h / 4 - 0.5 - l.cy) / l.fy * box,
               Surface::kInf};
    std::vector<Surface> surfaces(3);
    surfaces[kWall] = Surface::facing(wall, amp);
    surfaces[kBox] = face;
    surfaces[kFloor] = Surface::floor(face.hi[1], amp);
    return render(surfaces, l, w, h, seen);
}

// The pixels of the centre window and of the top band (see sample_capture.h).
struct Window {
    uint32_t x0, x1, y0, y1;
    template <class F> void each(uint32_t w, F f) const
    {
        for (uint32_t y = y0; y < y1; y++)
            for (uint32_t x = x0; x < x1; x++)
                f((size_t)y * w + x);
    }
    double pixels() const { return (double)(x1 - x0) * (double)(y1 - y0); }
};
Window centre_window(uint32_t w, uint32_t h) { return {3 * w / 8, 5 * w / 8, 3 * h / 8, 5 * h / 8}; }
Window top_band(uint32_t w, uint32_t h) { return {0, w, 0, h / 8}; }

// Mean and largest true distance of a window's pixels, after checking that
// they all see the surface they are meant to.
struct WindowTruth {
    double mean = 0, max = 0, n = 0;
};
WindowTruth window_truth(const Scene &s, const std::vector<int> &seen, const Window &win,
                         int surface)
{
    WindowTruth t;
    win.each(s.w, [&](size_t i) {
        if (seen[i] != surface)
            throw std::logic_error("a sample window sees another surface");
        t.mean += s.dist_mm[i];
        t.max = std::max(t.max, s.dist_mm[i]);
    });
    t.n = win.pixels();
    t.mean /= t.n;
    return t;
}

// A camera whose pixels read with slope gslope (1 +- ds) and offset
// goffset +- dof mm, calibrated at the sample's frame rate.
CameraError camera(uint32_t w, uint32_t h, double gslope, double goffset, double ds, double dof,
                   uint32_t seed)
{
    CameraError e;
    e.gslope = gslope;
    e.goffset = goffset;
    e.randomise(w, h, ds, dof, seed);
    e.ref_fps = k_fps;
    return e;
}

double max_slope(const CameraError &e)
{
    double m = e.gslope;
    for (double v : e.slope)
        m = std::max(m, v);
    return m;
}

// The recording's "Device" stream: identity, limits and the embedded
// calibration file in pieces, as a capture recording starts.
std::vector<ReplayProp> device_props(const std::string &product, uint64_t dev_id,
                                     const Buf &calib)
{
    const double rep_ver = 1.0;
    const uint8_t ver[8] = {1, 82, 7, 0, 2, 0, 1, 0};
    std::vector<ReplayProp> p = {
        ReplayProp{ONI_PROP_REAL, "VZ_REP_VER",
                   std::vector<uint8_t>((const uint8_t *)&rep_ver, (const uint8_t *)&rep_ver + 8)},
        prop_str("VZ_VENDOR", "Vezor"),
        prop_str("VZ_PRODUCT", product),
        prop_str("VZ_SERIAL", "SAMPLE"),
        prop_int("VZ_DEV_ID", dev_id),
        prop_gen("VZ_DEV_VER", ver, sizeof ver),
        prop_int("VZ_DEV_MAX_FPS", 30),
        prop_int("VZ_DEV_MAX_INTG_US", 1500),
        prop_str("VZ_FILENAME_CALIB", "vezor_param_sample.bin"),
    };
    for (size_t at = 0; at < calib.size(); at += k_piece)
        p.push_back(prop_gen("VZ_FILEDATA_CALIB", calib.data() + at,
                             std::min<size_t>(k_piece, calib.size() - at)));
    return p;
}

// The replay stream's properties at its creation, then the frame information.
std::vector<ReplayProp> stream_props(const vezor_frame_info_t &fi, uint32_t freq)
{
    vezor_param_roi_t roi;
    std::memset(&roi, 0, sizeof roi);
    roi.erow = (uint16_t)(fi.height - 1);
    roi.ecol = (uint16_t)(fi.width - 1);
    roi.max_fsize = fi.frame_size;
    return {prop_int("VZ_FRAME_IMGW", fi.width),
            prop_int("VZ_FRAME_IMGH", fi.height),
            prop_int("VZ_FRAME_FMT", fi.frame_format),
            prop_int("VZ_FRAME_FPS", k_fps),
            prop_int("VZ_FRAME_MOD_FREQ", freq),
            prop_int("VZ_FRAME_MOD_FREQ", freq),
            prop_int("VZ_FRAME_MOD_FREQ1", 0),
            prop_int("VZ_CONF_INTG1_US", 500),
            prop_int("VZ_CONF_INTG2_US", 0),
            prop_gen("VZ_FRAME_ROI_INFO", &roi, sizeof roi),
            prop_gen("VZ_FRAME_INFO", &fi, sizeof fi)};
}

// Budget (mm) of one calibrated IMX570 distance d at frequency f with
// signal A: the uncalibrated budget with x and y samples rounded (see
// imx_budget.h), through the largest per-pixel slope, plus the truncation
// after the corrections (1 mm).
double imx_calib_budget(uint32_t f, double a, double d, double slope)
{
    return imx_budget(f, d, a, 0.71) * slope + 1.0;
}

// A Gaussian noise of sigma sample units on each sample moves one pixel's
// raw distance by R sqrt(2) sigma / (2A) / 2 pi, with no bias (I and Q get
// the same independent noise), and its calibrated distance by up to the
// largest slope times that.
double noise_mm(uint32_t f, double a, double sigma, double slope)
{
    return range_mm(f) * std::sqrt(2.0) * sigma / (2.0 * a) / (2.0 * M_PI) * slope;
}

// The checks' budgets, from B, the largest error of one calibrated distance
// without noise at the largest true distance of the window, and s, the
// noise of one calibrated distance:
//  - the mean of n decoded distances is off by at most B plus the noise of
//    a mean, s / sqrt(n), here allowed six times;
//  - a point of the cloud lies on its pixel's ray at the decoded distance,
//    so it is off its true place by that distance's error e, along the ray:
//    its depth by at most |e|, its distance from the true plane by at most
//    |e|. The fitted plane passes through the points' centroid, whose depth
//    is the mean of theirs: off the surface's depth by at most B +
//    6 s / sqrt(n), plus the cloud's single-precision metres (under 1e-6 of
//    the distance; 0.01 mm here);
//  - the fitted plane is the one the points are nearest in the RMS sense, so
//    they lie no farther from it than from the true plane: RMS(e) <= B +
//    RMS(noise), the latter within 10 % of s over the thousands of points of
//    a window.
double mean_budget(double b, double s, double n) { return b + 6.0 * s / std::sqrt(n); }

PlaneTruth plane_truth(double depth, const WindowTruth &t, double b, double s)
{
    PlaneTruth p;
    p.depth_mm = depth;
    p.within_mm = mean_budget(b, s, t.n) + 0.01;
    p.rms_mm = b + 1.1 * s;
    return p;
}

// The truth of a sample: its windows checked and measured, the budgets of
// the per-pixel bound pixel_budget(d) and the noise s of one distance.
template <class PixelBudget>
SampleTruth sample_truth(const char *camera, unsigned frames, const Scene &scene,
                         const std::vector<int> &seen, double wall, double box, double s,
                         PixelBudget pixel_budget)
{
    const WindowTruth c = window_truth(scene, seen, centre_window(scene.w, scene.h), kBox);
    const WindowTruth top = window_truth(scene, seen, top_band(scene.w, scene.h), kWall);
    SampleTruth t;
    t.camera = camera;
    t.frames = frames;
    t.width = scene.w;
    t.height = scene.h;
    t.centre_mm = c.mean;
    t.budget_mm = mean_budget(pixel_budget(c.max), s, c.n * frames);
    t.box = plane_truth(box, c, pixel_budget(c.max), s);
    t.wall = plane_truth(wall, top, pixel_budget(top.max), s);
    return t;
}

} // namespace

bool write_sample_epc(const std::string &path, SampleTruth *truth)
{
    const uint32_t w = 320, h = 240, freq = 12000000, n_frames = 15;
    const double wall = 2400.0, box = 1500.0, amp = 900.0, noise = 3.0;
    // Uncalibrated, the box would read 73 mm long.
    const CameraError e = camera(w, h, 1.03, -120.0, 0.02, 30.0, 24);
    // The EPC driver takes its lens from the calibration's lens block; this
    // one is a pinhole: no distortion, no per-pixel correction.
    const Pinhole lens{160.0, 120.0, 200.0, 200.0};

    CalibFileBuilder cal;
    cal.cx = lens.cx;
    cal.cy = lens.cy;
    cal.fx = lens.fx;
    cal.fy = lens.fy;
    std::fill(std::begin(cal.dcoef), std::end(cal.dcoef), 0.0);
    cal.block(3, epc_drnu_block(e, freq, w, h));
    LensModel lm;
    lm.cx = (float)lens.cx;
    lm.cy = (float)lens.cy;
    lm.fx = (float)lens.fx;
    lm.fy = (float)lens.fy;
    lm.w = w;
    lm.h = h;
    lm.grad.assign((size_t)w * h, 0.0f);
    cal.framed(lens_model_bytes(lm));

    ReplayRec rec;
    // Device id: serial 24 in the high word, part 0x24, wafer 0x01, chip 0x0570.
    rec.device = device_props("VZ-M2-SAMPLE", (24ull << 32) | 0x24010570u, cal.build());
    std::vector<int> seen;
    const Scene s = wall_box_floor(lens, w, h, wall, box, amp, &seen);
    for (uint32_t i = 0; i < n_frames; i++) {
        Capture c;
        c.freq = freq;
        c.tcb = e.ref_cb;
        c.tib = e.ref_ib;
        c.frame_idx = (uint16_t)(i + 1);
        c.noise = noise;
        c.seed = 100 + i;
        EpcFrame f = epc_frame(s, e, EpcLayout{}, c);
        if (i == 0) {
            f.info.rx_ts = 1765700000u;
            rec.stream = stream_props(f.info, freq);
        }
        rec.frames.emplace_back(f.bytes(), f.bytes() + f.size());
    }
    if (truth) {
        // The vector of the noisy samples is shorter by at most 4 sigma.
        const double slope = max_slope(e);
        *truth = sample_truth("EPC", n_frames, s, seen, wall, box, noise_mm(freq, amp, noise, slope),
                              [&](double d) {
                                  return epc_budget_calib_mm(freq, epc_range_mm(freq),
                                                             amp - 4 * noise, d, e, slope);
                              });
    }
    return write_replay(path, rec);
}

bool write_sample_imx570(const std::string &path, SampleTruth *truth)
{
    return write_sample_imx(path, ImxSampleLook{}, truth);
}

bool write_sample_imx(const std::string &path, const ImxSampleLook &look, SampleTruth *truth)
{
    const uint32_t w = 640, h = 480, freq = 120000000, n_frames = 10, meta = 64;
    // The wall's farthest pixel (1105 mm) reads under the 1249 mm range
    // after the camera's error.
    const double wall = 900.0, box = 650.0, amp = 700.0;
    // Uncalibrated, the box would read 25 mm long.
    const CameraError e = camera(w, h, 1.02, -40.0, 0.01, 20.0, 570);
    // The IMX570 driver takes a 640 x 480 calibration's lens from its
    // header: a pinhole, without distortion.
    const Pinhole lens{look.cx, look.cy, look.fx, look.fy};

    CalibFileBuilder cal;
    cal.img_w = w;
    cal.img_h = h;
    cal.cx = lens.cx;
    cal.cy = lens.cy;
    cal.fx = lens.fx;
    cal.fy = lens.fy;
    std::fill(std::begin(cal.dcoef), std::end(cal.dcoef), 0.0);
    cal.block(3, imx_drnu_table_block(e, freq, w, h, e.ref_cb, e.ref_ib, e.ref_fps));

    ReplayRec rec;
    rec.device = device_props(look.product, look.dev_id, cal.build());
    std::vector<int> seen;
    const Scene s = wall_box_floor(lens, w, h, wall, box, amp, &seen);
    Capture c;
    c.freq = freq;
    c.tcb = e.ref_cb;
    c.tib = e.ref_ib;
    const std::vector<uint8_t> raw = imx_frame_qi(s, e, c, meta);
    vezor_frame_info_t fi;
    std::memset(&fi, 0, sizeof fi);
    fi.frame_size = (uint32_t)raw.size();
    fi.frame_format = FRAME_FMT_QI_SHIFT_LOSSLESS;
    fi.frame_idx = 1;
    fi.width = w;
    fi.height = h;
    fi.depth = (uint8_t)(raw.size() / ((size_t)w * h));
    fi.temp0 = e.ref_cb;
    fi.temp1 = e.ref_ib;
    fi.rx_ts = 1765700000u;
    fi.meta_size = meta;
    rec.stream = stream_props(fi, freq);
    for (uint32_t i = 0; i < n_frames; i++)
        rec.frames.push_back(raw);
    if (truth) {
        const double slope = max_slope(e);
        *truth = sample_truth("IMX570", n_frames, s, seen, wall, box, 0.0,
                              [&](double d) { return imx_calib_budget(freq, amp, d, slope); });
    }
    return write_replay(path, rec);
}

} // namespace vzt
