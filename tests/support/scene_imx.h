// IMX570 raw frames from a known physical scene, sharing no code with the
// library: per pixel a true distance t (mm) and a signal amplitude, turned
// into the sensor's phase samples DCS_k = B + A cos(phi - k 90 deg) with
// phi = 2 pi t / U (U = c / 2f), or into the packed x = D2 - D0 and
// y = D3 - D1 planes, for every raw layout; each plane is preceded by its
// own copy of the meta data. A camera error model (per-pixel scale and
// bias, cyclic error) can be applied before sampling, and inverted into
// calibration blocks.
#ifndef VZT_SCENE_IMX_H
#define VZT_SCENE_IMX_H

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace vzt {

constexpr double k_c_half_mm_hz = 149896224000.0; // c / 2 in mm/s

inline double imx_range_mm(double f_hz)
{
    return k_c_half_mm_hz / f_hz;
}

// Camera distance error of pixel (x, y) at true distance t: the measured
// distance is (1 + scale) t + bias + cyc_amp sin(cyc_omega t + cyc_pha).
struct CamError {
    std::function<double(int, int)> scale = [](int, int) { return 0.0; };
    std::function<double(int, int)> bias = [](int, int) { return 0.0; };
    double cyc_amp = 0, cyc_omega = 0, cyc_pha = 0;
    double measured(int x, int y, double t) const
    {
        return (1 + scale(x, y)) * t + bias(x, y) + cyc_amp * std::sin(cyc_omega * t + cyc_pha);
    }
};

struct Scene {
    int w = 640, h = 480;
    std::function<double(int, int)> dist = [](int, int) { return 1000.0; }; // true mm
    std::function<double(int, int)> amp = [](int, int) { return 600.0; };   // A in counts
    double offset = 0;       // B of the DCS samples
    CamError err;
    uint32_t meta = 64;      // meta bytes before every plane
};

// Phase (radians, 0 .. 2 pi) the sensor sees for pixel (x, y) at f.
double scene_phase(const Scene &s, int x, int y, double f_hz);

// Layout L1: four big-endian DCS planes, signed 11-bit values in bits 4..14;
// 'invalid' pixels get bit 15 set in their sample of plane 0.
std::vector<uint8_t> imx_frame_dcs(const Scene &s, double f_hz,
                                   const std::function<bool(int, int)> &invalid = {});
// Layout L2: packed x and y planes.
std::vector<uint8_t> imx_frame_qi(const Scene &s, double f_hz);
// Layout L3: planes P1..P4; (P1, P2) of f_a, (P3, P4) of f_b.
std::vector<uint8_t> imx_frame_dual(const Scene &s, double f_a, double f_b);
// Layout L4: (P1, P2) of the first exposure (amplitude amp1), (P3, P4) of the
// second (amplitude amp2); saturated samples clip at the 12-bit limits.
std::vector<uint8_t> imx_frame_hdr(const Scene &s, double f_hz,
                                   const std::function<double(int, int)> &amp1,
                                   const std::function<double(int, int)> &amp2);

// Signed 12-bit x, y of one pixel (what the packed planes carry).
void imx_xy(const Scene &s, int x, int y, double f_hz, double a, int32_t *ox, int32_t *oy);

} // namespace vzt

#endif
