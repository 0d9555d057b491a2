// IMX570 layouts of the scene synthesizer (scene_synth.h holds the physics
// and its convention): raw frames of the four layouts, each plane preceded
// by its own copy of the meta data, and the calibration blocks that undo a
// camera error (a finished table, or reference captures). Shares no code
// with the library.
//
// Layouts (pixel i in image order):
//   four DCS  planes D0..D3, big-endian 16-bit, the signed 11-bit sample
//             B + A cos(phi - k 90 deg) in bits 4..14, bit 15 invalid;
//   packed    x = D2 - D0 = -2A cos(phi), y = D3 - D1 = -2A sin(phi) as
//             signed 12-bit values, four in three little-endian words;
//   dual      packed (x, y) of frequency a, then of frequency b;
//   HDR       packed (x, y) of the first exposure, then of the second.
#ifndef VZ_SCENE_IMX_H
#define VZ_SCENE_IMX_H

#include <cstdint>
#include <vector>

#include "scene_synth.h"

namespace vzt {
namespace synth {

// Phase (radians, 0 .. 2 pi) pixel i reads at freq.
double imx_phi(const Scene &s, const CameraError &e, const Capture &c, size_t i, uint32_t freq);

std::vector<uint8_t> imx_frame_dcs(const Scene &s, const CameraError &e, const Capture &c,
                                   uint32_t meta, const std::vector<bool> &invalid = {});
std::vector<uint8_t> imx_frame_qi(const Scene &s, const CameraError &e, const Capture &c,
                                  uint32_t meta);
// Planes P1, P2 at c.freq with error ea, P3, P4 at freq_b with error eb.
std::vector<uint8_t> imx_frame_dual(const Scene &s, const CameraError &ea, const CameraError &eb,
                                    const Capture &c, uint32_t freq_b, uint32_t meta);
// P1, P2 with the amplitudes of s1, P3, P4 with those of s2 (same distances);
// samples clip at the 12-bit limits.
std::vector<uint8_t> imx_frame_hdr(const Scene &s1, const Scene &s2, const CameraError &e,
                                   const Capture &c, uint32_t meta);

// The description of a w x h table at freq, captured at the temperatures
// t_cb, t_ib and fps from nref references, phases in 1/scale turns.
DrnuDesc imx_drnu_desc(uint32_t freq, uint32_t w, uint32_t h, int16_t t_cb, int16_t t_ib, uint8_t fps,
                       int8_t nref = 2, uint32_t scale = 32768);

// Type 3 block data (extended description) undoing e at freq: the table in
// image order, the wiggle of e, global scale 1000 and offset 0.
Buf imx_drnu_table_block(const CameraError &e, uint32_t freq, uint32_t w, uint32_t h,
                         int16_t t_cb, int16_t t_ib, uint8_t fps);

// One reference capture: the target at ref_mm, the delay counters moving the
// distance the camera sees by kc nc + kf nf mm.
struct ImxRef {
    double ref_mm;
    uint8_t nc, nf;
};
// Type 1 block data (extended description, phase scale 32768 or 30000):
// the raw phase of every pixel of each capture.
Buf imx_drnu_ref_block(const CameraError &e, uint32_t freq, uint32_t w, uint32_t h,
                       const std::vector<ImxRef> &refs, double kc, double kf, int16_t t_cb,
                       int16_t t_ib, uint8_t fps, uint32_t scale = 32768);

} // namespace synth
} // namespace vzt

#endif
