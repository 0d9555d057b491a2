/*
 * Point cloud from a distance image: argument checks, the scalar reference
 * and the run-time choice of the SSE4.1 path.
 */
#include "algo/vz_pcl.h"

#include "base/vz_log.h"
#include "algo/vz_cpu.h"
#include "vz_pcl_px.h"

namespace {

int g_force_path = 0;

int _pcl(float *pcl, const float *df, const uint16_t *du, const float *t, int w, int h,
         const float lens[4], const uint32_t *fourth, uint8_t z_only, uint8_t dist_is_z)
{
    // Missing output, source or lens returns -22. An empty image returns 0 without writing
    // anything.
    if (!pcl || (!df && !du) || !lens)
        return -22;
    if (w < 1 || h < 1)
        return 0;
    // Floats per point: z_only takes precedence over fourth.
    const int fpp = z_only ? 1 : (fourth ? 4 : 3);
    if (g_force_path == 1 || (g_force_path == 0 && !vz_cpu_sse41()))
        vz_pcl_rows_c(pcl, df, du, t, w, h, lens, fourth, fpp, dist_is_z);
    else
        vz_pcl_rows_sse41(pcl, df, du, t, w, h, lens, fourth, fpp, dist_is_z);
    return 0;
}

} // namespace

extern "C" void vz_pcl_force_path(int path)
{
    g_force_path = path;
}

void vz_pcl_rows_c(float *pcl, const float *dist_f32, const uint16_t *dist_u16, const float *t,
                   int w, int h, const float lens[4], const uint32_t *fourth, int fpp,
                   int dist_is_z)
{
    vz_pcl_px::lens_t L;
    L.cx = lens[0];
    L.cy = lens[1];
    // Reciprocals are taken once, so each pixel multiplies instead of dividing.
    L.ifx = 1.0f / lens[2];
    L.ify = 1.0f / lens[3];
    for (int v = 0; v < h; v++) {
        // b depends only on the row, so it is computed once per row.
        const float b = ((float)v - L.cy) * L.ify;
        const size_t row = (size_t)v * (size_t)w;
        for (int u = 0; u < w; u++) {
            const size_t i = row + (size_t)u;
            const float d =
                vz_pcl_px::cut(dist_f32 ? dist_f32[i] : vz_pcl_px::from_mm(dist_u16[i]));
            float x, y, z;
            // Without t, nothing extra is added to z.
            vz_pcl_px::point(L, (float)u, b, d, t ? t[i] : 0.0f, dist_is_z, &x, &y, &z);
            // Point i starts at float i·fpp. When fourth is given, its entry is copied bit for bit
            // as the last float.
            vz_pcl_px::store(pcl + i * (size_t)fpp, fpp, x, y, z, fourth ? fourth + i : nullptr);
        }
    }
}

int vz_pcl_get_xyzd_f32(float *pcl, const float *dist, const float *t, int w, int h,
                        const float lens[4], const uint32_t *fourth, uint8_t z_only,
                        uint8_t dist_is_z)
{
    // Each entry point checks its own source, then passes null for the other type so that _pcl
    // reads the right one.
    if (!dist)
        return -22;
    return _pcl(pcl, dist, nullptr, t, w, h, lens, fourth, z_only, dist_is_z);
}

int vz_pcl_get_xyzd_u16(float *pcl, const uint16_t *dist, const float *t, int w, int h,
                        const float lens[4], const uint32_t *fourth, uint8_t z_only,
                        uint8_t dist_is_z)
{
    if (!dist)
        return -22;
    return _pcl(pcl, nullptr, dist, t, w, h, lens, fourth, z_only, dist_is_z);
}
