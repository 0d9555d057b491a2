/*
 * Histogram equalisation of 16-bit and float value arrays over min .. max:
 * each value moves to its bin's place in the cumulative histogram, linearly
 * interpolated inside the bin, so that the colours of a later mapping
 * spread evenly over the values actually present.
 *
 * The bin of a sample is computed again in the output pass rather than
 * parked in dst: dst may then equal src, and bin numbers above 65535 (many
 * narrow bins) cannot wrap in a 16-bit destination.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "algo/vz_cmap.h"
#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_cmap_px.h"

namespace {

struct _u16_bins {
    uint16_t min, max;
    uint32_t range, step, nb;
    bool oorz;

    /* The output depends on a sample's class only: 0 at or below min,
     * range + 1 at or above max, else v - min (1 .. range - 1). */
    uint32_t cls(uint16_t v) const
    {
        if (v <= min)
            return 0;
        if (v >= max)
            return range + 1;
        return (uint32_t)(v - min);
    }

    /* nb and nb + 1 are the out-of-range bins (below, above). */
    uint32_t bin(uint32_t c) const
    {
        if (c == 0)
            return oorz ? nb : 0;
        if (c == range + 1)
            return oorz ? nb + 1 : nb - 1;
        return c / step;
    }

    uint16_t value(uint32_t c, const uint16_t *table) const
    {
        const uint32_t b = bin(c);
        if (b >= nb)
            return 0;
        const int64_t lo = table[b];
        const int64_t hi = table[b + 1 < nb ? b + 1 : nb - 1];
        const int64_t off = c == 0 ? 0 : (c == range + 1 ? (int64_t)range : (int64_t)c);
        return (uint16_t)((off - (int64_t)b * step) * (hi - lo) / (int64_t)step + lo);
    }
};

struct _f32_bins {
    float min, max, scale;
    uint32_t nb;
    bool oorz;

    /* A NaN sample counts as below the range. */
    uint32_t of(float v) const
    {
        if (!(v > min))
            return oorz ? nb : 0;
        if (v >= max)
            return oorz ? nb + 1 : nb - 1;
        float q = (v - min) * scale;
        /* rounding may put a value just below max on bin nb */
        if (!(q < (float)nb))
            return nb - 1;
        return q >= 0.0f ? (uint32_t)q : 0;
    }
};

} // namespace

int vz_cmap_histeq_u16(uint16_t *dst, const uint16_t *src, int n, uint16_t min, uint16_t max,
                       int nbins, uint8_t out_of_range_zero)
{
    if (!dst || !src || nbins < 1)
        return -22;
    if (n <= 0)
        return 0;

    const uint32_t range = (uint16_t)(max - min);
    _u16_bins bins;
    bins.min = min;
    bins.max = max;
    bins.range = range;
    bins.oorz = out_of_range_zero != 0;
    bins.step = (range + (uint32_t)nbins - 1) / (uint32_t)nbins;
    if (bins.step == 0) /* a range without width: one bin */
        bins.step = 1;
    bins.nb = (range + bins.step - 1) / bins.step;
    if (bins.nb == 0)
        bins.nb = 1;
    const uint32_t nb = bins.nb;
    const uint32_t ncls = range + 2;
    /* Large images against the range: count and answer per class. */
    const bool per_class = (uint64_t)ncls * 2 <= (uint64_t)n && vz_cmap_forced_path() != 1;

    uint16_t *table = (uint16_t *)vz_xcalloc(nb, sizeof(uint16_t), __func__, -3);
    uint32_t *cnt = (uint32_t *)vz_xcalloc((size_t)nb + 2, sizeof(uint32_t), __func__, -3);
    uint32_t *ccnt = nullptr;
    uint16_t *cout = nullptr;
    if (per_class) {
        ccnt = (uint32_t *)vz_xcalloc(ncls, sizeof(uint32_t), __func__, -3);
        cout = (uint16_t *)vz_xcalloc(ncls, sizeof(uint16_t), __func__, -3);
        for (int i = 0; i < n; i++)
            ccnt[bins.cls(src[i])]++;
        for (uint32_t c = 0; c < ncls; c++)
            cnt[bins.bin(c)] += ccnt[c];
    } else {
        for (int i = 0; i < n; i++)
            cnt[bins.bin(bins.cls(src[i]))]++;
    }
    uint64_t total = (uint64_t)n;
    if (bins.oorz)
        total -= (uint64_t)cnt[nb] + cnt[nb + 1];
    if (total > 0) {
        uint64_t cum = 0;
        for (uint32_t b = 0; b < nb; b++) {
            cum += cnt[b];
            table[b] = (uint16_t)((uint64_t)range * cum / total + min);
        }
    }

    if (per_class) {
        for (uint32_t c = 0; c < ncls; c++)
            cout[c] = bins.value(c, table);
        for (int i = 0; i < n; i++)
            dst[i] = cout[bins.cls(src[i])];
    } else {
        for (int i = 0; i < n; i++)
            dst[i] = bins.value(bins.cls(src[i]), table);
    }
    free(cout);
    free(ccnt);
    free(cnt);
    free(table);
    return 0;
}

int vz_cmap_histeq_f32(float *dst, const float *src, int n, float min, float max, uint32_t nbins,
                       uint8_t out_of_range_zero)
{
    if (!dst || !src || nbins < 1)
        return -22;
    if (n <= 0)
        return 0;
    /* The bin count comes from the caller: bound it before it sizes two
     * tables (the 16-bit form is bounded by its 65535-value range). */
    if (nbins > VZ_CMAP_HISTEQ_MAX_BINS) {
        VZ_LOGE("[%s]too many bins %u\n", nbins);
        return -22;
    }

    const float range = max - min;
    const float w = range / (float)nbins;
    _f32_bins bins;
    bins.min = min;
    bins.max = max;
    bins.scale = (float)nbins / range;
    bins.nb = nbins;
    bins.oorz = out_of_range_zero != 0;
    const uint32_t nb = nbins;

    float *table = (float *)vz_xcalloc(nb, sizeof(float), __func__, -3);
    uint32_t *cnt = (uint32_t *)vz_xcalloc((size_t)nb + 2, sizeof(uint32_t), __func__, -3);

    for (int i = 0; i < n; i++)
        cnt[bins.of(src[i])]++;
    uint64_t total = (uint64_t)n;
    if (bins.oorz)
        total -= (uint64_t)cnt[nb] + cnt[nb + 1];
    if (total > 0) {
        uint64_t cum = 0;
        for (uint32_t b = 0; b < nb; b++) {
            cum += cnt[b];
            table[b] = (float)((double)((float)cum * range) / ((double)total + 0.001) + min);
        }
    }

    for (int i = 0; i < n; i++) {
        const float v = src[i];
        const uint32_t b = bins.of(v);
        if (b >= nb) {
            dst[i] = 0.0f;
            continue;
        }
        const float lo = table[b];
        const float hi = table[b + 1 < nb ? b + 1 : nb - 1];
        const float off = !(v > min) ? 0.0f : (v < max ? v - min : range);
        float t = (off - (float)b * w) * (hi - lo) * bins.scale;
        /* a range without width (or an infinite one) has no slope */
        if (!std::isfinite(t))
            t = 0.0f;
        dst[i] = lo + t;
    }
    free(cnt);
    free(table);
    return 0;
}
