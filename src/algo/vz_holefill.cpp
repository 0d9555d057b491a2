// Hole filling: largest neighbour in a 3x3 or 5x5 window, and one-pass
// distance propagation.
#include <cstdlib>
#include <cstring>

#include "algo/vz_flypix.h"
#include "base/vz_log.h"
#include "base/vz_util.h"
#include "algo/vz_cpu.h"

// Works rows y0 .. y1-1 only, so an image can be split into bands. Each output pixel is
// vz_fhole_px of the k-wide window that vz_win_rows and vz_win_cols pick around it.
void vz_fhole_rows_c(uint16_t *dst, const uint16_t *img, int w, int h, int k, int y0, int y1)
{
    for (int y = y0; y < y1; y++) {
        const uint16_t *r[5];
        vz_win_rows(img, w, h, y, k, r);
        // The size_t casts keep y * w from overflowing int on large images.
        uint16_t *d = dst + (size_t)y * (size_t)w;
        for (int x = 0; x < w; x++) {
            int xs[5];
            vz_win_cols(w, x, k, xs);
            d[x] = vz_fhole_px(r, xs, k);
        }
    }
}

namespace {

// In place, every pixel sees the pixels before it in raster order already
// filled; that order fixes the result, so this runs scalar.
void fhole(uint16_t *dst, const uint16_t *src, int w, int h, int in_place, int k)
{
    if (in_place) {
        // dst then both feeds and receives the pass; memmove copes with the two buffers
        // overlapping.
        if (dst != src)
            std::memmove(dst, src, (size_t)w * (size_t)h * sizeof(uint16_t));
        vz_fhole_rows_c(dst, dst, w, h, k, 0, h);
    } else if (vz_cpu_sse41()) {
        vz_fhole_rows_sse41(dst, src, w, h, k, 0, h);
    } else {
        vz_fhole_rows_c(dst, src, w, h, k, 0, h);
    }
}

} // namespace

void vz_fhole_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h, int in_place)
{
    // Null buffers or a side under 2 pixels: logged, and dst is not touched.
    if (!dst || !src || w < 2 || h < 2) {
        VZ_LOGE("[%s] wrong parameter:w/h=%d/%d\n", w, h);
        return;
    }
    fhole(dst, src, w, h, in_place, 3);
}

// Unlike the 3x3 entry, this one reports: -22 on bad input, the row count h on success.
int vz_fhole_u16_k5(uint16_t *dst, const uint16_t *src, int w, int h, int in_place)
{
    if (!dst || !src || w < 2 || h < 2) {
        VZ_LOGE("[%s] wrong parameter:w/h=%d/%d\n", w, h);
        return -22;
    }
    fhole(dst, src, w, h, in_place, 5);
    return h;
}

void vz_fhole_u16_edt3(uint16_t *dst, const uint16_t *src, int w, int h)
{
    size_t n;
    if (!dst || !src || w < 2 || h < 2 || !vz_img_bytes(w, h, 1, sizeof(uint16_t), SIZE_MAX / 2, &n)) {
        VZ_LOGE("[%s] wrong parameter:w/h=%d/%d\n", w, h);
        return;
    }
    const size_t W = (size_t)w;
    if (dst != src)
        std::memcpy(dst, src, n);
    uint16_t *D = (uint16_t *)vz_xmalloc(n, __func__, -3);
    // Cost per pixel: 999 marks a hole still to fill, 1 a valid pixel.
    for (size_t i = 0; i < n / sizeof(uint16_t); i++)
        D[i] = vz_fhole_is_hole(dst[i]) ? 999 : 1;

    // One raster pass. A hole copies the value of its cheapest 3x3 neighbour, with coordinates
    // clamped at the border, and takes that neighbour's cost plus the step to it. Fills therefore
    // spread from valid pixels and from holes filled earlier in the same pass. Example away from
    // the border: a valid left neighbour (cost 1) with every other neighbour a hole (999) gives lr
    // = l, A = l, ch = l and cost 1 + 0 + 1 = 2.
    for (int y = 0; y < h; y++) {
        const int yt = y > 0 ? y - 1 : 0, yb = y < h - 1 ? y + 1 : h - 1;
        for (int x = 0; x < w; x++) {
            if (D[(size_t)y * W + x] != 999)
                continue;
            const int xl = x > 0 ? x - 1 : 0, xr = x < w - 1 ? x + 1 : w - 1;
            auto at = [&](int xx, int yy) { return (size_t)yy * W + (size_t)xx; };
            const size_t tl = at(xl, yt), tr = at(xr, yt), l = at(xl, y), r = at(xr, y);
            const size_t bl = at(xl, yb), br = at(xr, yb), t = at(x, yt), b = at(x, yb);
            // The tournament's order of comparisons and its tie rules fix the result.
            const size_t tc = D[tl] <= D[tr] ? tl : tr;
            const size_t lr = D[l] <= D[r] ? l : r;
            const size_t bc = D[bl] <= D[br] ? bl : br;
            const size_t tb = D[t] <= D[b] ? t : b;
            const size_t A = D[lr] < D[tc] ? lr : tc;
            const size_t B = D[tb] < D[bc] ? tb : bc;
            const size_t ch = D[B] < D[A] ? B : A;
            // The chosen index back to column and row: a diagonal neighbour adds 2, a side one 1,
            // and a clamped neighbour that is the pixel itself adds 0.
            const int cy = (int)(ch / W), cx = (int)(ch % W);
            const size_t self = at(x, y);
            dst[self] = dst[ch];
            D[self] = (uint16_t)(D[ch] + std::abs(cy - y) + std::abs(cx - x));
        }
    }
    std::free(D);
}
