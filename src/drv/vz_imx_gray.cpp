// IMX570 gray kernel: the square root of each pixel's amplitude, read from
// the samples where the frame layout puts them (every plane after its own
// copy of the meta data).
#include "vz_imx.h"
#include "vz_imx_dist_px.h"

namespace {

// Finds the four plane starts past the meta data with imx_px_dcs_planes, takes one (x, y) pair per
// pixel from them and stores the square root of what imx_px_amp makes of that pair; out needs n
// entries.
void gray_dcs(uint16_t *out, const uint8_t *src, uint32_t meta, size_t n)
{
    const uint8_t *d[4];
    imx_px_dcs_planes(src, meta, n, d);
    for (size_t i = 0; i < n; i++) {
        int32_t x, y;
        imx_px_dcs_xy(d, i, &x, &y);
        out[i] = vz_tof_fast_sqrt(imx_px_amp(x, y));
    }
}

// Each plane holds four pixels in every 6 bytes, so group g starts at byte 6 * g; planes 0 and 1
// give the first pair, and planes 2 and 3 the second.
void gray_packed(uint16_t *out, const uint8_t *src, uint32_t meta, size_t n, bool hdr)
{
    const size_t pb = imx_px_packed_bytes(n);
    const uint8_t *p[4];
    for (int k = 0; k < 4; k++)
        p[k] = imx_px_plane(src, meta, pb, k);
    for (size_t g = 0; g < n / 4; g++) {
        int32_t x[4], y[4];
        imx_px_unpack4(p[0] + 6 * g, x);
        imx_px_unpack4(p[1] + 6 * g, y);
        uint32_t a[4];
        for (int k = 0; k < 4; k++)
            a[k] = imx_px_amp(x[k], y[k]);
        if (hdr) {
            int32_t x2[4], y2[4];
            imx_px_unpack4(p[2] + 6 * g, x2);
            imx_px_unpack4(p[3] + 6 * g, y2);
            for (int k = 0; k < 4; k++) {
                const uint32_t a2 = imx_px_amp(x2[k], y2[k]);
                // With HDR, the second pair's value replaces the first wherever imx_px_hdr_first
                // returns false.
                if (!imx_px_hdr_first(a[k], a2))
                    a[k] = a2;
            }
        }
        for (int k = 0; k < 4; k++)
            out[4 * g + k] = vz_tof_fast_sqrt(a[k]);
    }
}

} // namespace

extern "C" {

uint32_t imx_calc_gray(vezor_drv_t *row, uint16_t *out, const uint8_t *src, uint32_t meta,
                       int32_t w, int32_t h, int32_t planes, uint8_t flags)
{
    (void)row;
    if (!out || !src || planes != 4 || w <= 0 || h <= 0)
        return 0;
    const size_t n = (size_t)w * (size_t)h;
    // The packed path works in groups of four, so a pixel count that is not a multiple of 4 is
    // refused and out is left untouched.
    if (n % 4)
        return 0;
    if (flags & (IMX_GRAY_PACKED | IMX_GRAY_HDR))
        gray_packed(out, src, meta, n, (flags & IMX_GRAY_HDR) != 0);
    else
        gray_dcs(out, src, meta, n);
    return 1;
}

} // extern "C"
