// Error budgets of decoded EPC distances and gray values, worked out from
// the physics of the samples and the integer steps of the decoding, never
// from the decoder's output. Shared by the driver tests that measure
// decoded scenes of the scene synthesizer.
#ifndef VZT_EPC_BUDGET_H
#define VZT_EPC_BUDGET_H

#include <cmath>
#include <cstdint>

#include "scene_synth.h"

namespace vzt {

// The driver's unambiguous range: half the speed of light as a
// single-precision constant over the frequency, truncated to millimetres.
inline uint32_t epc_range_mm(uint32_t freq)
{
    return freq ? (uint32_t)(149896216576.0f / (float)freq) : 0;
}

// One uncalibrated distance (mm) at distance d:
//  - each sample is rounded to +-0.5, so a difference pair (I, Q) of length
//    2A is off by at most sqrt(2) and its angle by sqrt(2) / (2A) rad
//    (single-ended pairs: length A, off by sqrt(0.5), the same angle);
//  - the arctangent table: half a unit of rounding plus under 1.3 units of
//    index truncation, 1.8 of 32768 units of a period;
//  - the truncation of phase x R / 32768: under 1 mm;
//  - the driver's range is c / 2f truncated to whole millimetres: a
//    relative error of (R_true - R) / R_true at distance d.
inline double epc_budget_mm(uint32_t freq, uint32_t range, double amp, double d)
{
    const double rt = synth::range_mm(freq);
    return range * (std::sqrt(2.0) / (2.0 * amp)) / (2.0 * M_PI) + 1.8 * range / 32768.0 + 1.0 +
           d * (rt - range) / rt;
}

// A calibrated distance: the uncalibrated budget times the largest slope,
// plus the calibrated pipeline's own integer steps: the raw distance, the
// corrected distance and the wiggle-corrected value are each truncated
// (3 mm), the temperature correction is taken in whole phase units or
// millimetres (0.5 mm), and the wiggle is looked up from a table and at the
// truncated distance (Aw x (pi / 8192 + Ww x 1 mm)).
inline double epc_budget_calib_mm(uint32_t freq, uint32_t range, double amp, double d,
                                  const synth::CameraError &e, double max_slope)
{
    return epc_budget_mm(freq, range, amp, d) * max_slope + 3.5 +
           std::fabs(e.wig_amp) * (M_PI / 8192 + std::fabs(e.wig_omega));
}

// Gray value bounds of a pixel of amplitude A (sample units): the quantised
// pair (I, Q) of length 2A is off by at most sqrt(2), so sqrt((I^2 + Q^2) / 4)
// is within A +- sqrt(2) / 2; the bit-pattern square root is exact at powers
// of four and over-estimates by at most 1.5 / sqrt(2) - 1 (6.07 %) between
// them; the integer part takes off under 1.
inline double epc_gray_lo(double amp) { return amp - std::sqrt(0.5) - 1.0; }
inline double epc_gray_hi(double amp) { return (amp + std::sqrt(0.5)) * (1.5 / std::sqrt(2.0)); }

} // namespace vzt

#endif
