// Error budgets of IMX570 distances against the scene synthesizer's truth,
// from physics and quantisation only, the tilted test plane, and the frame
// information a decode of a synthesized frame is given.
#ifndef VZT_IMX_BUDGET_H
#define VZT_IMX_BUDGET_H

#include <cmath>
#include <cstring>

#include "imx_rig.h"
#include "scene_synth.h"

namespace vzt {

// Error budget (mm) of an uncalibrated distance t at f with signal A:
//  - 1 mm: the final (p R) >> 15 truncates;
//  - t (U - R) / U: the driver's range R is U truncated to whole mm;
//  - 1.8 phase units: arctangent table rounding (0.5) and its index
//    truncation (at most 1.27 units per index step);
//  - sample rounding: +-0.5 per x and y sample (q = 0.71), or per DCS sample
//    (q = 1.42, differences of two), over the vector length 2A.
inline double imx_budget(uint32_t f, double t, double a, double q)
{
    const double u = synth::range_mm(f), r = imx_drv_range(f);
    return 1.0 + t * (u - r) / u + 1.8 * r / 32768.0 + q / (2 * a) / (2 * M_PI) * u;
}

// A plane from d0 (left) to d1 (right) mm, amplitude a0 (top) to a1
// (bottom), without background (the sensor's samples are signed).
inline synth::Scene imx_tilted(uint32_t w, uint32_t h, double d0, double d1, double a0, double a1)
{
    synth::Scene s = synth::Scene::plane(w, h, d0, a0, (d1 - d0) / (w - 1), 0);
    s.amp.resize((size_t)w * h);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            s.amp[(size_t)y * w + x] = a0 + (a1 - a0) * y / (h - 1);
    s.bg = 0;
    return s;
}

// Frame information of a raw frame of 'bytes' bytes as the driver fills it.
inline vezor_frame_info_t imx_info(uint16_t format, size_t bytes, uint32_t w, uint32_t h,
                                   uint32_t meta, uint16_t idx = 1)
{
    vezor_frame_info_t info;
    std::memset(&info, 0, sizeof info);
    info.frame_size = (uint32_t)bytes;
    info.frame_format = format;
    info.frame_idx = idx;
    info.width = w;
    info.height = h;
    const uint64_t px = (uint64_t)w * h;
    info.depth = px ? (uint8_t)(bytes / px) : 0;
    info.meta_size = meta;
    return info;
}

} // namespace vzt

#endif
