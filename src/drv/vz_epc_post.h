// Per-pixel post-filters of the EPC decoder that read the amplitudes: the
// minimum-amplitude filter (with or without hysteresis) and the clearing of
// invalid pixels. The scalar functions here are the meaning; the SSE4.1
// forms (vz_epc_post_sse41.cpp) equal them to the bit. Private to the EPC
// decoder files.
#ifndef VZ_EPC_POST_H
#define VZ_EPC_POST_H

#include <cstddef>
#include <cstdint>

namespace epc {

// The minimum-amplitude filter's settings for one frame: keep lo <= a <= hi.
// With hysteresis (on: one state byte per pixel) a pixel's state turns on
// inside the band, off below lo - h2 or above hi + h2, and stays otherwise.
struct MinAmp {
    int64_t lo, hi, h2;
    uint8_t *on; // null: no hysteresis
};

inline void minamp_px(const MinAmp &m, uint16_t *img, const uint32_t *amp, uint8_t *on, size_t i)
{
    const int64_t a = amp[i];
    if (!on) {
        if (a < m.lo || a > m.hi)
            img[i] = 0;
        return;
    }
    if (a >= m.lo && a <= m.hi)
        on[i] = 1;
    else if (a + m.h2 < m.lo || a > m.hi + m.h2)
        on[i] = 0;
    if (!on[i])
        img[i] = 0;
}

// Pixels i0 .. i1 - 1; on: the state of pixel 0 onwards when m.on is set.
inline void minamp_run(const MinAmp &m, uint16_t *img, const uint32_t *amp, uint8_t *on, size_t i0,
                       size_t i1)
{
    for (size_t i = i0; i < i1; i++)
        minamp_px(m, img, amp, on, i);
}

// A pixel without amplitude has no distance.
inline void invalid_run(uint16_t *img, const uint32_t *amp, size_t i0, size_t i1)
{
    for (size_t i = i0; i < i1; i++)
        if (amp[i] == 0)
            img[i] = 0;
}

void minamp_sse41(const MinAmp &m, uint16_t *img, const uint32_t *amp, uint8_t *on, size_t n);
void invalid_sse41(uint16_t *img, const uint32_t *amp, size_t n);

// n pixels of img against their amplitudes, on the faster path.
void minamp_apply(const MinAmp &m, uint16_t *img, const uint32_t *amp, uint8_t *on, size_t n);
void invalid_apply(uint16_t *img, const uint32_t *amp, size_t n);

} // namespace epc

#endif
