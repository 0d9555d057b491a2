/*
 * Checks what a getter wrote into a poisoned output and reports the first broken rule as "kind:
 * detail", or "" when everything holds. Each image checker first runs check_count on the returned
 * count and stops for failure counts. It then walks exactly rc elements, looking for leftover
 * poison, non-finite floats, values no 16-bit sample could give, and distances beyond the scene's
 * limits. Raw planes, point clouds, colour maps and interpolated images each have their own size
 * and layout rules. cmap_format supplies the byte layout that check_cmap needs.
 */
#include "stress_check.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <type_traits>

namespace vzt {

namespace {

// Streams every argument in order into one string, so text and numbers mix freely in messages.
template <class... A> std::string say(A &&...a)
{
    std::ostringstream o;
    (o << ... << a);
    return o.str();
}

// A getter's count against the image it decoded: all pixels, or 0 for a
// failure (-1 for a device that is not open).
std::string check_count(int rc, uint32_t w, uint32_t h)
{
    // Widened to 64 bits so w*h cannot overflow. For 320x240, 76800 is the only positive count
    // accepted.
    const int64_t n = (int64_t)w * h;
    // Accepts -1, 0 or exactly n. A count of -2 or lower, or any partial positive count, is an
    // error.
    if (rc < -1 || (rc > 0 && rc != n))
        return say("count: ", rc, " pixels reported for a ", w, "x", h, " image");
    return "";
}

bool distance_ok(double mm, const ImageLimits &lim)
{
    if (mm >= 0 && mm <= lim.dist_max_mm)
        return true;
    // Outside the range, a value passes only when it is whole and equal to one of the driver's
    // markers. With no markers, nothing outside the range passes.
    return std::find(lim.markers.begin(), lim.markers.end(), (uint16_t)mm) != lim.markers.end() &&
           mm == std::floor(mm);
}

} // namespace

std::string check_image(const std::vector<uint16_t> &img, int rc, uint32_t w, uint32_t h,
                      U16Kind kind, const ImageLimits &lim)
{
    std::string e = check_count(rc, w, h);
    // A count error is returned as it is. A count of 0 or -1 is a valid failure with no pixels to
    // inspect.
    if (!e.empty() || rc <= 0)
        return e;
    for (int i = 0; i < rc; i++) {
        const uint16_t v = img[(size_t)i];
        // Tested before plausibility, so an unwritten pixel is reported as poison rather than as a
        // strange distance.
        if (v == k_poison16)
            return say("poison left: pixel ", i, " of ", rc, " still 0xDEAD");
        if (kind == U16Kind::dist && !distance_ok(v, lim))
            return say("implausible distance: pixel ", i, " = ", v, " mm (scene up to ",
                       lim.dist_max_mm, " mm)");
    }
    return "";
}

std::string check_image(const std::vector<float> &img, int rc, uint32_t w, uint32_t h, U16Kind kind,
                      const ImageLimits &lim)
{
    std::string e = check_count(rc, w, h);
    if (!e.empty() || rc <= 0)
        return e;
    for (int i = 0; i < rc; i++) {
        const float v = img[(size_t)i];
        // Poison is tested first because it is itself a NaN and would otherwise be reported only
        // as not finite.
        if (is_poison(v))
            return say("poison left: pixel ", i, " of ", rc, " still the poison NaN");
        if (!std::isfinite(v))
            return say("not finite: pixel ", i, " = ", v);
        // Both come from whole 16-bit values.
        const double u = kind == U16Kind::dist ? std::nearbyint((double)v * 1000.0) : (double)v;
        // A distance is whole when u, scaled back to metres in float, lies within a relative 1e-6
        // of v; for example, 1500 gives 1.5f exactly. At u = 0 the tolerance is 0. A gray value
        // must have no fraction at all.
        const bool whole = kind == U16Kind::dist ? std::fabs((float)(u * 0.001) - v) <= 1e-6f * u
                                                 : u == std::floor(u);
        if (!whole || u < 0 || u > 65535)
            return say("implausible value: pixel ", i, " = ", v, ", not a 16-bit sample's");
        // The limits are in millimetres, so the rebuilt u is tested, not v in metres.
        if (kind == U16Kind::dist && !distance_ok(u, lim))
            return say("implausible distance: pixel ", i, " = ", v, " m (scene up to ",
                       lim.dist_max_mm, " mm)");
    }
    return "";
}

std::string check_raw_planes(const std::vector<uint16_t> &out, int rc, uint32_t ow, uint32_t oh)
{
    if (rc <= 0)
        return "";
    // A 4-byte header plus four blocks of 2-byte words. For 640x480: 640*468/4 = 74880, plus 3*640
    // = 76800 words per block, so 4*76800*2 + 4 = 614404 bytes.
    const uint64_t want = 4 + 4 * ((uint64_t)ow * (oh - 12) / 4 + 3 * (uint64_t)ow) * 2;
    // Also refuses a count larger than the buffer holds in bytes, so the loop never reads past
    // out.
    if ((uint64_t)rc != want || (size_t)rc > out.size() * 2)
        return say("count: raw planes of ", rc, " bytes, ", want, " expected for ", ow, "x", oh);
    if (out[0] != ow || out[1] != oh)
        return say("raw planes header: ", out[0], "x", out[1], ", ", ow, "x", oh, " expected");
    for (size_t i = 2; i < (size_t)rc / 2; i++) {
        const int16_t v = (int16_t)out[i];
        // Tested on the unsigned word so that leftover poison gets its own message before the
        // range test.
        if (out[i] == k_poison16)
            return say("poison left: raw planes value ", i, " still 0xDEAD");
        if (v < -1024 || v > 1023)
            return say("implausible value: raw planes value ", i, " = ", v,
                       ", outside an 11-bit sample");
    }
    return "";
}

std::string check_pcl(const std::vector<float> &pcl, int rc, const std::vector<float> &dist,
                      uint32_t w, uint32_t h, int per, char fourth)
{
    std::string e = check_count(rc, w, h);
    if (!e.empty() || rc <= 0)
        return e;
    for (int i = 0; i < rc; i++) {
        const float *p = &pcl[(size_t)i * per];
        for (int k = 0; k < per; k++) {
            if (is_poison(p[k]))
                return say("poison left: point ", i, " value ", k, " still the poison NaN");
            if (!std::isfinite(p[k]))
                return say("not finite: point ", i, " value ", k, " = ", p[k]);
        }
        // A distance of 60 m or more counts as invalid, like 0, so its point must be the origin.
        const double d = dist[(size_t)i] < 60.0f ? dist[(size_t)i] : 0.0;
        const double len = std::sqrt((double)p[0] * p[0] + (double)p[1] * p[1] + (double)p[2] * p[2]);
        // For d = 2 m the tolerance is 2e-4 + 1e-6 m, about 0.2 mm.
        const double tol = 1e-4 * d + 1e-6;
        // A valid point passes when either its length or its z matches d, which accepts both ray
        // and depth clouds.
        if (d == 0 ? len != 0 : std::fabs(len - d) > tol && std::fabs(p[2] - d) > tol)
            return say("point off its ray: point ", i, " (", p[0], ", ", p[1], ", ", p[2],
                       ") for distance ", d, " m");
        // Compared bit for bit, so the fourth value must be exactly the distance image's float.
        if (fourth == 'd' && std::memcmp(&p[3], &dist[(size_t)i], sizeof(float)) != 0)
            return say("point's distance: point ", i, " carries ", p[3], ", not ", dist[(size_t)i]);
        if (fourth == 'c' && (p[3] < 0 || p[3] > 4294967295.0f || p[3] != std::floor(p[3])))
            return say("point's colour: point ", i, " carries ", p[3], ", not a packed colour");
    }
    return "";
}

std::string check_cmap(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int rc,
                       int want_rc, int written, const CmapFormat &f)
{
    const int bytes_per_px = f.bpp, fill_at = f.fill_at, fill = f.fill;
    if (rc != want_rc)
        return say("count: colour map returned ", rc, ", ", want_rc, " expected");
    const size_t n = (size_t)written * bytes_per_px;
    for (size_t i = 0; i < a.size(); i++) {
        // Inside the written pixels the two copies must agree. A byte that still differs holds its
        // poison, 0x00 in a and 0xFF in b. b is indexed up to a.size().
        if (i < n && a[i] != b[i])
            return say("poison left: colour byte ", i, " of ", n, " not written");
        // Past n, each copy must still hold its own poison, or the map wrote beyond the pixels it
        // counts.
        if (i >= n && (a[i] != 0x00 || b[i] != 0xFF))
            return say("written beyond: colour byte ", i, " past the ", n, " of ", written, " pixels");
        // Where the format has a fill byte, that position in every pixel must hold the fill value,
        // for example 255 at byte 3 for RGBA.
        if (i < n && fill_at >= 0 && (int)(i % bytes_per_px) == fill_at && a[i] != fill)
            return say("fill byte: pixel ", i / bytes_per_px, " holds ", (int)a[i], ", not ", fill);
    }
    return "";
}

namespace {

template <class T> std::string bounded(const std::vector<T> &img, double scale, double hi)
{
    for (size_t i = 0; i < img.size(); i++) {
        const T v = img[i];
        if constexpr (std::is_same_v<T, float>) {
            if (is_poison(v))
                return say("poison left: pixel ", i, " of ", img.size(), " still the poison NaN");
            if (!std::isfinite(v))
                return say("not finite: pixel ", i, " = ", v);
        } else if (v == k_poison16 && hi < k_poison16) {
            return say("poison left: pixel ", i, " of ", img.size(), " still 0xDEAD");
        }
        // The message gives the bound in the image's own units, hi / scale.
        if (v * scale < 0 || v * scale > hi)
            return say("implausible value: pixel ", i, " = ", v, " (0 .. ", hi / scale, " expected)");
    }
    return "";
}

} // namespace

std::string check_bounded(const std::vector<uint16_t> &img, double scale, double hi)
{
    return bounded(img, scale, hi);
}

std::string check_bounded(const std::vector<float> &img, double scale, double hi)
{
    return bounded(img, scale, hi);
}

CmapFormat cmap_format(vezor_cmap_outfmt_e fmt)
{
    // Each case gives {bytes per pixel, fill index or -1, fill value}. RGBA and BGRA fill the last
    // byte with 255, RGB32 and BGR32 fill it with 0, and ARGB and ABGR fill the first byte with
    // 255.
    switch (fmt) {
    case VEZOR_CMAP_OUTFMT_RGB:
    case VEZOR_CMAP_OUTFMT_BGR:
        return {3, -1, 0};
    case VEZOR_CMAP_OUTFMT_RGBA:
    case VEZOR_CMAP_OUTFMT_BGRA:
        return {4, 3, 255};
    case VEZOR_CMAP_OUTFMT_RGB32:
    case VEZOR_CMAP_OUTFMT_BGR32:
        return {4, 3, 0};
    case VEZOR_CMAP_OUTFMT_ARGB:
    case VEZOR_CMAP_OUTFMT_ABGR:
        return {4, 0, 255};
    default:
        return {4, -1, 0};
    }
}

} // namespace vzt
