// EPC distance kernel with the per-pixel (DRNU) table of the mounted
// calibration: raw distance from the temperature-corrected phase, per-pixel
// slope and offset, wiggle and system calibration, for every frame layout.
#include <pthread.h>

#include <algorithm>

#include "base/vz_log.h"
#include "vz_epc.h"
#include "vz_epc_px.h"

namespace {

using namespace epc;

// Dispatches on the parsed layout: four DCS goes row by row through the scalar or SSE4.1 member,
// every other layout is decoded here pixel by pixel through the same Drnu functor px, which takes
// the output index and a phase.
bool run(epc_priv_t *p, const Code &c, uint16_t *dist, uint32_t *amp, const uint16_t *src,
         uint32_t w, uint32_t h, const epc_row_out *out)
{
    const size_t n = (size_t)w * h;
    const bool bin = c.binned;
    const Calib k = calib_consts(p);
    // Plane 1 lies where the cut to the ROI put it, not at the frame's n.
    const Drnu px{k, (int64_t)ftrunc(k.tc), p->calib.tbl, calib_drnu_result_offsets(&p->calib)};
    if (c.dcs == 4) {
        // The four-DCS path rejects frames whose pixel count is not a multiple of four, e.g. 5x3 =
        // 15 pixels.
        if (n % 4)
            return false;
        const Dcs4 s{src, src + n, src + 2 * n, src + 3 * n, ambient_of(p, n), bin, false};
        const bool sse = use_sse41(k_drnu);
        dcs4_rows(s, w, h, dist, amp, out,
                  [&](const Dcs4 &r, size_t first, uint16_t *d, uint32_t *a, size_t m) {
                      // Each row chunk starts at pixel first, so the table pointers move by first
                      // and the kernel's local index 0 reads that pixel's slope and offset.
                      const Drnu pr{px.k, px.tc, px.slope + first, px.offset + first};
                      if (sse)
                          dcs4_drnu_sse41(r, pr, d, a, m);
                      else
                          dcs4_run(r, pr, d, a, 0, m);
                  });
        return true;
    }
    // Out-of-range pixels here keep amplitude 0 but still get a distance from their phase, unlike
    // the basic kernel's marker value.
    if (c.dcs == 2 && !c.pairs) {
        // Sport sub-mode 2: the amplitude of the four planes, the phase of
        // the single-ended pair DCS1, DCS2.
        const uint16_t *d0 = src, *d1 = src + n, *d2 = src + 2 * n, *d3 = src + 3 * n;
        for (size_t i = 0; i < n; i++) {
            const int32_t c0 = s12(d0[i], bin), c1 = s12(d1[i], bin), c2 = s12(d2[i], bin),
                          c3 = s12(d3[i], bin);
            const bool ok = in_range(c0) && in_range(c1) && in_range(c2) && in_range(c3);
            amp[i] = ok ? amp_of(c2 - c0, c3 - c1) : 0;
            dist[i] = px(i, vz_tof_phase(k.atan, 2048 - c1, 2048 - c2, 24576));
        }
        return true;
    }
    if (c.dcs == 2) {
        // Width must be a multiple of four and the height must pass pair_height_ok; the log names
        // which check failed.
        if (w % 4 || !pair_height_ok(h)) {
            const char *fn = "_calc_dist_calib_drnu_lut_4dcs_mbr";
            if (w % 4)
                VZ_LOG_AS(fn, LOG_LEVEL_ERROR, "ERR", "[%s]width %d not support\n", (int)w);
            else
                VZ_LOG_AS(fn, LOG_LEVEL_ERROR, "ERR", "[%s]image size %dx%d not support\n", (int)w,
                          (int)h);
            return false;
        }
        const uint16_t *p0 = src, *p1 = src + n;
        walk_row_pairs(w, h, [&](size_t o, size_t ix, size_t iy) {
            const int32_t ax = s12(p0[ix], bin), bx = s12(p1[ix], bin), ay = s12(p0[iy], bin),
                          by = s12(p1[iy], bin);
            // A pixel with any of its four samples out of range passes the zero vector to amp_of
            // and to the phase lookup.
            int32_t x = 0, y = 0;
            if (in_range(ax) && in_range(bx) && in_range(ay) && in_range(by)) {
                x = bx - ax;
                y = by - ay;
            }
            amp[o] = amp_of(x, y);
            dist[o] = px(o, vz_tof_phase(k.atan, x, y, 16384));
        });
    } else {
        // Width a multiple of four, height even and at least 4: 320x240 passes, 320x3 and 320x241
        // do not.
        if (w % 4 || h <= 3 || (h & 1)) {
            VZ_LOG_AS("_calc_dist_calib_drnu_lut_2dcs_mbr", LOG_LEVEL_ERROR, "ERR",
                      "[%s]image size %dx%d not support\n", (int)w, (int)h);
            return false;
        }
        walk_row_pairs(w, h, [&](size_t o, size_t ix, size_t iy) {
            const int32_t a = s12(src[ix], bin), b = s12(src[iy], bin);
            int32_t x = 0, y = 0;
            if (in_range(a) && in_range(b)) {
                x = 2048 - a;
                y = 2048 - b;
            }
            amp[o] = amp_of(x, y);
            dist[o] = px(o, vz_tof_phase(k.atan, x, y, 16384));
        });
    }
    // Only the two row-pair walks reach this step; the four-DCS and single-ended branches return
    // before it.
    copy_last_pair(dist, w, h);
    copy_last_pair(amp, w, h);
    return true;
}

} // namespace

// Expects p->ambient_lock held by the caller, as the C entry below does; out is nullptr there.
// Validates the arguments, then the calibration's match to the current settings and the table's
// fit to w by h, before any pixel is read.
bool epc_dist_drnu_locked(vezor_drv_t *drv, uint16_t *dist, uint32_t *amp, const uint16_t *src,
                          uint32_t w, uint32_t h, uint32_t code, const epc_row_out *out)
{
    epc_priv_t *p = epc_priv_of(drv);
    const Code c = parse_code(code);
    if (!p || !dist || !amp || !src || !w || !h || !c.ok)
        return false;
    // The table is read for every pixel: it must be the one of this
    // frequency, ROI and frame size.
    if (!epc_calc_calib_match(drv) || !epc_calib_table_fits(&p->calib, w, h))
        return false;
    return run(p, c, dist, amp, src, w, h, out);
}

extern "C" {

bool epc_calc_dist_calib_drnu(vezor_drv_t *drv, uint16_t *dist, uint32_t *amp,
                              const uint16_t *src, uint32_t w, uint32_t h, uint32_t code)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return false;
    // Held across the whole frame, so the ambient image that ambient_of returns inside run stays
    // one version for every row.
    pthread_mutex_lock(&p->ambient_lock);
    const bool done = epc_dist_drnu_locked(drv, dist, amp, src, w, h, code, nullptr);
    pthread_mutex_unlock(&p->ambient_lock);
    return done;
}

} // extern "C"
