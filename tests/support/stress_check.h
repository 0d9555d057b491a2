// Invariants of what a public getter wrote, one checker per output kind.
// The caller fills the output with poison first (fill_poison); a getter
// that reports success must have replaced every element it counts with a
// value the scene makes plausible. Each checker returns "" when the output
// holds, else what is wrong ("kind: detail", the kind being the part the
// failures are grouped by).
#ifndef VZT_STRESS_CHECK_H
#define VZT_STRESS_CHECK_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vezor.h"

namespace vzt {

constexpr uint16_t k_poison16 = 0xDEAD;
constexpr uint32_t k_poison_f32_bits = 0x7FBADBADu; // a NaN no computation produces

inline void fill_poison(std::vector<uint16_t> &v) { std::fill(v.begin(), v.end(), k_poison16); }
inline void fill_poison(std::vector<float> &v)
{
    float p;
    std::memcpy(&p, &k_poison_f32_bits, sizeof p);
    std::fill(v.begin(), v.end(), p);
}
inline bool is_poison(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b == k_poison_f32_bits;
}

// What a device's decoded images may hold: distances up to dist_max_mm
// (the longest unambiguous range of any setting the run may choose, with
// the offsets and scales it may set), 0 for an invalid pixel, or one of the
// driver's own markers.
struct ImageLimits {
    double dist_max_mm = 0;
    std::vector<uint16_t> markers;
};

enum class U16Kind { dist, gray };

// An image of w x h pixels from a getter that returned rc (pixels).
std::string check_image(const std::vector<uint16_t> &img, int rc, uint32_t w, uint32_t h,
                      U16Kind kind, const ImageLimits &lim);
// The float forms: metres for distances (the 16-bit millimetres x 0.001),
// gray values as the 16-bit values they come from.
std::string check_image(const std::vector<float> &img, int rc, uint32_t w, uint32_t h, U16Kind kind,
                      const ImageLimits &lim);
// vezor_get_raw_frames_ex: rc bytes of header words (ow, oh) and four
// blocks of signed 11-bit samples and meta bytes.
std::string check_raw_planes(const std::vector<uint16_t> &out, int rc, uint32_t ow, uint32_t oh);
// A point cloud of 'per' floats per point (3 or 4) from the distance image
// 'dist' (metres): every point finite, the origin for an invalid distance,
// else on its ray at that distance (|p| = d) or, with distances taken as
// depth, at that depth (z = d). 'fourth': 'd' for the distance itself, 'c'
// for a packed colour (an integer value), 0 for none.
std::string check_pcl(const std::vector<float> &pcl, int rc, const std::vector<float> &dist,
                      uint32_t w, uint32_t h, int per, char fourth);
// A lens-calibrated image (interpolated: any value in range): no poison,
// every value v finite with 0 <= v x scale <= hi.
std::string check_bounded(const std::vector<uint16_t> &img, double scale, double hi);
std::string check_bounded(const std::vector<float> &img, double scale, double hi);

// Bytes per pixel of a colour-map output, and where its fill byte is (-1:
// none) and what it holds.
struct CmapFormat {
    int bpp, fill_at, fill;
};
CmapFormat cmap_format(vezor_cmap_outfmt_e fmt);
constexpr CmapFormat k_ir_format = {1, -1, 0};

// A colour map made twice, into outputs poisoned with 0x00 and with 0xFF,
// that returned rc (want_rc expected): every byte of the 'written' pixels
// the same in both (all written), the fill byte as documented, nothing
// beyond them touched.
std::string check_cmap(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int rc,
                       int want_rc, int written, const CmapFormat &f);

} // namespace vzt

#endif
