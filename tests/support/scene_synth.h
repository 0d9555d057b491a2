// Scene synthesizer: the ground truth of the depth decoders. A known
// physical scene (a plane or tilted plane at known distances, a known
// amplitude and background), seen by a camera with a known error (global and
// per-pixel slope and offset, a wiggle, a temperature drift), is turned into
// the raw frames a time-of-flight sensor would send, and the same camera
// error into the calibration that undoes it. Written from the physics and the
// published frame layouts only; it shares no code with the library.
//
// Convention (stated once, here): a pixel at distance d with phase
// phi = 2 pi d / R (R the unambiguous range c / 2f) gives the correlation
// samples
//     D_k = B + A cos(phi - k pi / 2),   k = 0 .. 3,
// so I = D2 - D0 = -2A cos(phi), Q = D3 - D1 = -2A sin(phi), and
// atan2(Q, I) + pi = phi. The amplitude value (I^2 + Q^2) / 4 is A^2.
// Single-ended layouts subtract the mid-scale 2048 from one sample instead
// of a second one: 2048 - D_k with B = 2048.
//
// The layers, so that other sensors' layouts can reuse the physics:
//   physics  raw_distance_mm / raw_phase_units / dcs_sample / quantise
//   EPC      epc_frame: planes, sensor row order, binned output, HDR rows,
//            frame information and stream descriptor
//   calib    epc_drnu_table / epc_drnu_block / epc_temp_block
#ifndef VZ_SCENE_SYNTH_H
#define VZ_SCENE_SYNTH_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "calib_file_builder.h"
#include "base/vz_wire.h"
#include "vezor.h"

namespace vzt {
namespace synth {

// Half the speed of light (299 792 458 m/s) in mm x Hz.
constexpr double kHalfLightMmHz = 149896229000.0;
inline double range_mm(uint32_t freq_hz) { return kHalfLightMmHz / (double)freq_hz; }

// What the camera looks at, in image order (row 0 at the top).
struct Scene {
    uint32_t w = 320, h = 240;
    std::vector<double> dist_mm; // true radial distance of each pixel
    std::vector<double> amp;     // A of each pixel (sample units); empty: amp_all
    double amp_all = 1000.0;
    double bg = 2048.0;          // B of the differential samples

    // d(x, y) = d_mm + gx * x + gy * y.
    static Scene plane(uint32_t w, uint32_t h, double d_mm, double amp = 1000.0, double gx = 0.0,
                       double gy = 0.0);
    double amplitude(size_t i) const { return amp.empty() ? amp_all : amp[i]; }
    // What a ROI readout sees: the cw x ch output pixels from column x0 and
    // image row y0, each the bx x by block of this scene's pixels it bins,
    // at the block's mean distance and amplitude.
    Scene window(uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch, uint32_t bx = 1,
                 uint32_t by = 1) const;
};

// The camera's error, stated as the correction that undoes it, which is the
// calibration model: a raw reading r (mm) of pixel i is corrected to
//     d = slope_i r + offset_i,   true = d + wig_amp sin(wig_omega d + wig_pha) + wig_ofs.
// Empty per-pixel vectors mean the global slope and offset everywhere.
// Temperatures (tenths of a degree) above the reference lengthen the raw
// reading by drift_*_mm per degree before any of that (a warmer camera reads
// long); frame rates above the reference by drift_fps_mm per frame/s.
struct CameraError {
    double gslope = 1.0, goffset = 0.0;
    std::vector<double> slope, offset; // image order
    double wig_amp = 0.0, wig_omega = 0.0, wig_pha = 0.0, wig_ofs = 0.0;
    double drift_cb_mm = 0.0, drift_ib_mm = 0.0, drift_fps_mm = 0.0;
    int16_t ref_cb = 350, ref_ib = 360; // temperatures of the calibration
    uint8_t ref_fps = 15;

    double pix_slope(size_t i) const { return slope.empty() ? gslope : slope[i]; }
    double pix_offset(size_t i) const { return offset.empty() ? goffset : offset[i]; }
    // Random per-pixel slopes in 1 +- ds and offsets in +- dof mm.
    void randomise(uint32_t w, uint32_t h, double ds, double dof, uint32_t seed);
    // The same camera in a ROI readout of a w-pixel-wide sensor (as
    // Scene::window). A binned pixel collects the light of its block; over
    // the small phase spread of a camera's per-pixel error its reading is
    // the mean of the block's readings, so the correction that undoes it is
    // the mean of theirs: exact for slope 1, off by the covariance of slope
    // and reading otherwise.
    CameraError window(uint32_t w, uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch,
                       uint32_t bx = 1, uint32_t by = 1) const;
};

// Conditions of one capture.
struct Capture {
    uint32_t freq = 12000000;
    int16_t tcb = 350, tib = 360;
    uint32_t fps = 0; // 0: no frame-rate drift
    uint16_t frame_idx = 1;
    double noise = 0.0; // Gaussian noise of each sample (sample units)
    uint32_t seed = 1;
};

// The raw reading (mm, unwrapped) of pixel i of a camera with error e that
// sees true_mm: the corrections above solved backwards, plus the drift.
double raw_distance_mm(const CameraError &e, size_t i, double true_mm, double drift_mm = 0.0);
// The same in phase units (32768 a period of range R), unwrapped.
double raw_phase_units(const CameraError &e, size_t i, double true_mm, double range,
                       double drift_mm = 0.0);
// Drift (mm) of a capture against the calibration's references.
double drift_mm(const CameraError &e, const Capture &c);
// D_k = B + A cos(phi - k pi / 2).
inline double dcs_sample(double b, double a, double phi, int k)
{
    return b + a * std::cos(phi - k * (M_PI / 2));
}
// Nearest 12-bit code, clipped to 0 .. 4095 as the converter saturates.
uint16_t quantise12(double v);

// ---- EPC sensor layouts ----

// Raw row of an image row: the sensor reads from the middle outward,
// alternately upper and lower half (raw 2k = image h/2 - 1 - k, raw 2k + 1 =
// image h/2 + k).
uint32_t epc_raw_row(uint32_t image_row, uint32_t h);

struct EpcLayout {
    uint16_t format = FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4; // 1, 2, 4 or 10
    bool binned = false;    // output mode 4: image order, samples x 16
    bool hdr = false;       // raw rows 4m+2, 4m+3 are a second exposure
    double hdr_gain = 0.25; // its amplitude relative to the first
};

struct EpcFrame {
    std::vector<uint16_t> raw; // the planes, back to back
    vezor_frame_info_t info;   // as the driver's frame information fills it
    vz_frame_desc_t desc;      // as the stream delivers it
    uint32_t planes = 0;
    const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(raw.data()); }
    uint32_t size() const { return (uint32_t)(raw.size() * 2); }
};

EpcFrame epc_frame(const Scene &s, const CameraError &e, const EpcLayout &l, const Capture &c);

// Which DCS step raw row r of plane p carries, and whether the samples are
// single-ended (B = 2048), for a layout.
int epc_dcs_of(uint16_t format, uint32_t raw_row, uint32_t plane);

// ---- Calibration of that camera ----

// Per-pixel table as the kernels index it: plane 0 slopes, plane 1 offsets,
// each in raw (sensor) row order (image order for binned output).
std::vector<float> epc_drnu_table(const CameraError &e, uint32_t w, uint32_t h, bool binned = false);
// Type 3 block data (description, global and wiggle models, table).
Buf epc_drnu_block(const CameraError &e, uint32_t freq, uint32_t w, uint32_t h,
                   bool binned = false);
// Type 6 block data: coefficients in phase units of freq per degree (and
// per 10 frames/s for the frame rate), the drift of e.
Buf epc_temp_block(const CameraError &e, uint32_t freq);

} // namespace synth
} // namespace vzt

#endif
