#include "sample_capture.h"

#include <cmath>
#include <cstring>

#include "calib_file_builder.h"
#include "epc_budget.h"
#include "imx_budget.h"
#include "imx_rig.h"
#include "record/vz_oni.h"
#include "replay_rec.h"
#include "scene_imx.h"
#include "scene_synth.h"

namespace vzt {

namespace {

using namespace synth;

constexpr uint8_t k_fps = 15;      // the calibration's frame rate too: no rate drift
constexpr uint32_t k_piece = 524288; // a recording carries the calibration in pieces of this size

// The wall, and the box over the middle half of the image.
Scene wall_and_box(uint32_t w, uint32_t h, double wall_mm, double wall_amp, double box_mm,
                   double box_amp)
{
    Scene s = Scene::plane(w, h, wall_mm, wall_amp);
    s.amp.assign((size_t)w * h, wall_amp);
    for (uint32_t y = h / 4; y < 3 * h / 4; y++)
        for (uint32_t x = w / 4; x < 3 * w / 4; x++) {
            s.dist_mm[(size_t)y * w + x] = box_mm;
            s.amp[(size_t)y * w + x] = box_amp;
        }
    return s;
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
// distance by sigma_d = R sqrt(2) sigma / (2A) / 2 pi, with no bias (I and Q
// get the same independent noise); over n pixels the mean moves by
// sigma_d / sqrt(n), here allowed six times that.
double noise_budget(uint32_t f, double a, double sigma, double n)
{
    return 6.0 * range_mm(f) * std::sqrt(2.0) * sigma / (2.0 * a) / (2.0 * M_PI) / std::sqrt(n);
}

// Pixels of the centre window: the middle quarter in each direction.
double centre_pixels(uint32_t w, uint32_t h)
{
    return (double)(5 * w / 8 - 3 * w / 8) * (double)(5 * h / 8 - 3 * h / 8);
}

} // namespace

bool write_sample_epc(const std::string &path, SampleTruth *truth)
{
    const uint32_t w = 320, h = 240, freq = 12000000, n_frames = 15;
    const double wall = 2400.0, box = 1500.0, amp = 900.0, noise = 3.0;
    // Uncalibrated, the box would read 73 mm long.
    const CameraError e = camera(w, h, 1.03, -120.0, 0.02, 30.0, 24);

    CalibFileBuilder cal;
    cal.block(3, epc_drnu_block(e, freq, w, h));

    ReplayRec rec;
    // Device id: serial 24 in the high word, part 0x24, wafer 0x01, chip 0x0570.
    rec.device = device_props("VZ-M2-SAMPLE", (24ull << 32) | 0x24010570u, cal.build());
    const Scene s = wall_and_box(w, h, wall, amp, box, amp);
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
        *truth = SampleTruth{"EPC", n_frames, w, h, box, wall,
                             epc_budget_calib_mm(freq, epc_range_mm(freq), amp - 4 * noise, box, e,
                                                 max_slope(e)) +
                                 noise_budget(freq, amp, noise, centre_pixels(w, h) * n_frames)};
    }
    return write_replay(path, rec);
}

bool write_sample_imx570(const std::string &path, SampleTruth *truth)
{
    const uint32_t w = 640, h = 480, freq = 120000000, n_frames = 10, meta = 64;
    const double wall = 1100.0, box = 700.0, amp = 700.0;
    // Uncalibrated, the box would read 25 mm long.
    const CameraError e = camera(w, h, 1.02, -40.0, 0.01, 20.0, 570);

    CalibFileBuilder cal;
    cal.img_w = w;
    cal.img_h = h;
    cal.cx = 320.0;
    cal.cy = 240.0;
    cal.fx = cal.fy = 560.0;
    cal.block(3, imx_drnu_table_block(e, freq, w, h, e.ref_cb, e.ref_ib, e.ref_fps));

    ReplayRec rec;
    // Device id: serial 570 in the high word, part 0x57, wafer 0x02, chip 0x0024.
    rec.device = device_props("VZ-Q570V4-SAMPLE", (570ull << 32) | 0x57020024u, cal.build());
    const Scene s = wall_and_box(w, h, wall, amp, box, amp);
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
        *truth = SampleTruth{"IMX570", n_frames, w, h, box, wall,
                             imx_calib_budget(freq, amp, box, max_slope(e))};
    }
    return write_replay(path, rec);
}

} // namespace vzt
