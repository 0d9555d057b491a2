/*
 * SSE4.1 path of the point cloud: four pixels of a row per step with the
 * arithmetic of vz_pcl_px.h in the same order (division and square root
 * are correctly rounded in both), the row's last pixels one at a time
 * through the scalar per-pixel function.
 */
#include <smmintrin.h>

#include "vz_pcl_px.h"

namespace {

// Four distances from element i: the floats as they are when df is given, else the 16-bit samples
// widened to 32 bits and divided by 1000 with a true division rather than a multiply by 0.001, so
// each lane rounds like a scalar float division.
inline __m128 _load_d(const float *df, const uint16_t *du, size_t i)
{
    if (df)
        return _mm_loadu_ps(df + i);
    const __m128i s = _mm_cvtepu16_epi32(_mm_loadl_epi64((const __m128i *)(du + i)));
    return _mm_div_ps(_mm_cvtepi32_ps(s), _mm_set1_ps(1000.0f));
}

/* Four points (x, y, z, fourth) to 3 or 4 floats each. */
inline void _store4(float *o, int fpp, __m128 x, __m128 y, __m128 z, __m128 f)
{
    _MM_TRANSPOSE4_PS(x, y, z, f);
    /* now x = point 0, y = point 1, z = point 2, f = point 3 */
    if (fpp == 4) {
        _mm_storeu_ps(o, x);
        _mm_storeu_ps(o + 4, y);
        _mm_storeu_ps(o + 8, z);
        _mm_storeu_ps(o + 12, f);
        return;
    }
    // With three floats per point, the twelve values x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3 go
    // into three registers and each point's fourth lane is dropped; o0 takes point 1's first value
    // into its top lane, and o2 takes point 2's last value into its bottom lane.
    const __m128 o0 = _mm_blend_ps(x, _mm_shuffle_ps(y, y, _MM_SHUFFLE(0, 0, 0, 0)), 0x8);
    const __m128 o1 = _mm_shuffle_ps(y, z, _MM_SHUFFLE(1, 0, 2, 1));
    const __m128 o2 = _mm_blend_ps(_mm_shuffle_ps(f, f, _MM_SHUFFLE(2, 1, 0, 0)),
                                   _mm_shuffle_ps(z, z, _MM_SHUFFLE(2, 2, 2, 2)), 0x1);
    _mm_storeu_ps(o, o0);
    _mm_storeu_ps(o + 4, o1);
    _mm_storeu_ps(o + 8, o2);
}

} // namespace

void vz_pcl_rows_sse41(float *pcl, const float *dist_f32, const uint16_t *dist_u16,
                       const float *t, int w, int h, const float lens[4],
                       const uint32_t *fourth, int fpp, int dist_is_z)
{
    vz_pcl_px::lens_t L;
    L.cx = lens[0];
    L.cy = lens[1];
    // Reciprocals kept in L, so the vector lanes and the scalar tail multiply by the same rounded
    // values.
    L.ifx = 1.0f / lens[2];
    L.ify = 1.0f / lens[3];
    const __m128 vcx = _mm_set1_ps(L.cx), vifx = _mm_set1_ps(L.ifx);
    const __m128 one = _mm_set1_ps(1.0f), sixty = _mm_set1_ps(60.0f);
    const __m128 lane = _mm_set_ps(3.0f, 2.0f, 1.0f, 0.0f);

    for (int v = 0; v < h; v++) {
        // The normalised row coordinate is the same for every pixel of the row, and both loops use
        // it.
        const float b = ((float)v - L.cy) * L.ify;
        const __m128 vb = _mm_set1_ps(b), bb = _mm_mul_ps(vb, vb);
        const size_t row = (size_t)v * (size_t)w;
        int u = 0;
        // Four pixels per step while four remain; for w = 10 the vector loop covers u = 0 and 4,
        // and pixels 8 and 9 go through the scalar loop below.
        for (; u + 4 <= w; u += 4) {
            const size_t i = row + (size_t)u;
            __m128 d = _load_d(dist_f32, dist_u16, i);
            // Lanes at 60 or above, and NaN lanes, compare false and become zero.
            d = _mm_and_ps(d, _mm_cmplt_ps(d, sixty));
            const __m128 tt = t ? _mm_loadu_ps(t + i) : _mm_setzero_ps();
            // Offsets u - cx, u + 1 - cx, and so on in lanes 0 to 3, since set_ps puts its last
            // argument in the lowest lane.
            const __m128 du = _mm_sub_ps(_mm_add_ps(_mm_set1_ps((float)u), lane), vcx);
            __m128 x, y, z;
            if (dist_is_z) {
                x = _mm_mul_ps(_mm_mul_ps(du, d), vifx);
                y = _mm_mul_ps(vb, d);
                z = _mm_add_ps(_mm_mul_ps(d, tt), d);
            } else {
                const __m128 a = _mm_mul_ps(du, vifx);
                // r is 1 / sqrt(a^2 + b^2 + 1), and d * r gives the z component of a distance d
                // measured along the pixel's ray.
                const __m128 r = _mm_div_ps(
                    one, _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(a, a), bb), one)));
                const __m128 dr = _mm_mul_ps(d, r);
                x = _mm_mul_ps(dr, a);
                y = _mm_mul_ps(dr, vb);
                z = _mm_add_ps(_mm_mul_ps(d, tt), dr);
            }
            // With fpp 1 only z is kept, so four consecutive floats are written per step.
            float *o = pcl + i * (size_t)fpp;
            if (fpp == 1) {
                _mm_storeu_ps(o, z);
                continue;
            }
            // The fourth values are raw 32-bit words viewed as floats; the transpose, shuffles and
            // blends only move bits, so they arrive unchanged.
            const __m128 f = fourth ? _mm_loadu_ps((const float *)(fourth + i)) : _mm_setzero_ps();
            _store4(o, fpp, x, y, z, f);
        }
        for (; u < w; u++) {
            const size_t i = row + (size_t)u;
            const float d = vz_pcl_px::cut(dist_f32 ? dist_f32[i]
                                                    : vz_pcl_px::from_mm(dist_u16[i]));
            float x, y, z;
            vz_pcl_px::point(L, (float)u, b, d, t ? t[i] : 0.0f, dist_is_z, &x, &y, &z);
            vz_pcl_px::store(pcl + i * (size_t)fpp, fpp, x, y, z, fourth ? fourth + i : nullptr);
        }
    }
}
