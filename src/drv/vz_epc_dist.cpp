// EPC distance kernels without per-pixel calibration: uncalibrated (phase
// times range) and basic (global scale and offset, wiggle, temperature and
// system calibration), for every frame layout.
#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "base/vz_log.h"
#include "vz_epc.h"
#include "vz_epc_px.h"

namespace epc {

Calib calib_consts(epc_priv_t *p)
{
    Calib k;
    k.atan = vz_tof_atan_lut();
    k.sinl = vz_tof_sin_lut();
    k.R = p->range_mm;
    k.P = p->f_en_offset ? p->f_param_offset_mm.load() : 0;
    if (p->f_en_sys_calib) {
        k.K = ftrunc(32768.0f * p->sys_calib_coeff);
        k.S = ftrunc(p->sys_calib_offset);
    } else {
        k.K = 32768;
        k.S = 0;
    }
    const calib_drnu_rdesc_t &rd = p->calib.rdesc;
    k.aw = rd.wig_amp;
    k.ww = rd.wig_omega;
    k.pw = rd.wig_pha;
    k.ow = rd.wig_ofs;
    k.gscale = rd.gscale;
    k.tc = p->f_en_temp_calib ? _epc_calc_get_temp_corr_phase(p) : 0.0f;
    // A correction of more than a period is no temperature drift (a model
    // scaled from a far-off frequency, boards reported far off): it is not
    // applied, so that no count of many periods reaches the integer steps.
    if (!(std::fabs(k.tc) <= 32768.0f)) {
        if (!(p->warned & EPC_WARNED_TEMP_CORR)) {
            VZ_LOGW("[%s]temperature correction of %g phase units ignored\n", (double)k.tc);
            p->warned |= EPC_WARNED_TEMP_CORR;
        }
        k.tc = 0.0f;
    }
    k.O = rd.goffset + k.P;
    if (p->f_en_temp_calib)
        k.O -= std::llround((double)k.tc * (double)k.R / 32768.0);
    return k;
}

} // namespace epc

namespace {

using namespace epc;

// What turns an integer phase into the stored distance.
struct NoCalib {
    int64_t R, P;
    uint16_t operator()(int32_t phase) const { return narrow(raw_mm(phase, R) + P); }
};
struct BasicInt {
    const Calib &k;
    uint16_t operator()(int32_t phase) const
    {
        return finish_int(k, raw_mm(phase, k.R) * k.gscale / 1000 + k.O);
    }
};

// Layouts the uncalibrated and basic kernels share (all but 4 DCS):
// invalid pixels get amplitude 0 and the marker distance.
template <class Dist>
bool other_layouts(const Code &c, const uint16_t *atan, uint32_t freq, const uint16_t *amb,
                   uint16_t *dist, uint32_t *amp, const uint16_t *src, uint32_t w, uint32_t h,
                   Dist to_mm, const char *fn)
{
    const size_t n = (size_t)w * h;
    const bool bin = c.binned;
    if (c.pairs && !pair_height_ok(h)) {
        VZ_LOG_AS(fn, LOG_LEVEL_ERROR, "ERR", "[%s]image size %dx%d not support\n", (int)w, (int)h);
        return false;
    }
    auto put = [&](size_t o, bool ok, int32_t x, int32_t y, int32_t b) {
        if (!ok) {
            amp[o] = 0;
            dist[o] = EPC_DIST_INVALID;
            return;
        }
        amp[o] = amp_of(x, y);
        dist[o] = to_mm(vz_tof_phase(atan, x, y, b));
    };
    if (c.dcs == 2 && c.pairs) {
        const uint16_t *p0 = src, *p1 = src + n;
        auto v0 = [&](size_t i) { return s12(p0[i], bin) - (amb ? (int32_t)amb[i] : 0); };
        walk_row_pairs(w, h, [&](size_t o, size_t ix, size_t iy) {
            const int32_t ax = v0(ix), bx = s12(p1[ix], bin), ay = v0(iy), by = s12(p1[iy], bin);
            const int32_t lo = std::min(std::min(ax, bx), std::min(ay, by));
            const int32_t hi = std::max(std::max(ax, bx), std::max(ay, by));
            put(o, lo >= 1 && hi <= 4094, bx - ax, by - ay, 16384);
        });
    } else if (c.dcs == 2) {
        // Single-ended samples of four planes; the pair and its base follow
        // the modulation frequency.
        const uint16_t *d0 = src, *d1 = src + n, *d2 = src + 2 * n, *d3 = src + 3 * n;
        const uint16_t *px = d0, *py = d1;
        int32_t base = 16384;
        if (freq <= 12000000) {
            px = d1;
            py = d2;
            base = 24576;
        } else if (freq <= 24000000) {
            px = d2;
            py = d3;
            base = 0;
        }
        for (size_t i = 0; i < n; i++) {
            const int32_t a = s12(d0[i], bin), b = s12(d1[i], bin);
            const bool ok = std::min(a, b) >= 1 && std::max(a, b) <= 4094;
            put(i, ok, 2048 - s12(px[i], bin), 2048 - s12(py[i], bin), base);
        }
        return true;
    } else {
        walk_row_pairs(w, h, [&](size_t o, size_t ix, size_t iy) {
            const int32_t a = s12(src[ix], bin), b = s12(src[iy], bin);
            put(o, std::min(a, b) >= 1 && std::max(a, b) <= 4094, 2048 - a, 2048 - b, 16384);
        });
    }
    copy_last_pair(dist, w, h);
    copy_last_pair(amp, w, h);
    return true;
}

} // namespace

bool epc_dist_basic_locked(vezor_drv_t *drv, uint16_t *dist, uint32_t *amp, const uint16_t *src,
                           uint32_t w, uint32_t h, uint32_t code)
{
    epc_priv_t *p = epc_priv_of(drv);
    const Code c = parse_code(code);
    if (!p || !dist || !amp || !src || !w || !h || !c.ok)
        return false;
    const size_t n = (size_t)w * h;
    const Calib k = calib_consts(p);
    const uint16_t *amb = ambient_of(p, n);
    bool done;
    if (c.dcs != 4) {
        done = other_layouts(c, k.atan, p->mod_freq, amb, dist, amp, src, w, h, BasicInt{k},
                             __func__);
    } else {
        const float kf = (float)((double)k.gscale / 1000.0 * (double)k.R / 32768.0);
        const float of = (float)k.O, Kf = (float)k.K, Sf = (float)k.S, Rf = (float)k.R;
        const uint16_t *d0 = src, *d1 = src + n, *d2 = src + 2 * n, *d3 = src + 3 * n;
        for (size_t i = 0; i < n; i++) {
            const int32_t a = amb ? amb[i] : 0;
            int32_t c0, c1, c2, c3;
            if (c.binned) {
                c0 = (d0[i] - a) >> 4;
                c1 = (d1[i] - a) >> 4;
                c2 = d2[i] >> 4;
                c3 = d3[i] >> 4;
            } else {
                c0 = d0[i] - a;
                c1 = d1[i] - a;
                c2 = d2[i];
                c3 = d3[i];
            }
            int32_t x = 0, y = 0;
            if (in_range(c0) && in_range(c1) && in_range(c2) && in_range(c3)) {
                x = c2 - c0;
                y = c3 - c1;
            }
            amp[i] = amp_of(x, y);
            const float d = (float)vz_tof_phase(k.atan, x, y, 16384) * kf + of;
            float v = (d + k.aw * vz_tof_sin(k.sinl, k.ww * d + k.pw) + k.ow) * Kf / 32768.0f + Sf;
            if (v < 0.0f)
                v += Rf;
            else if (v > Rf)
                v -= Rf;
            dist[i] = narrow(ftrunc(v));
        }
        done = true;
    }
    return done;
}

extern "C" {

bool epc_calc_dist_nocalib(vezor_drv_t *drv, uint16_t *dist, uint32_t *amp, const uint16_t *src,
                           uint32_t w, uint32_t h, uint32_t code)
{
    epc_priv_t *p = epc_priv_of(drv);
    const Code c = parse_code(code);
    if (!p || !dist || !amp || !src || !w || !h || !c.ok)
        return false;
    const uint16_t *atan = vz_tof_atan_lut();
    const NoCalib to_mm{p->range_mm, p->f_en_offset ? p->f_param_offset_mm.load() : 0};
    if (c.dcs != 4)
        return other_layouts(c, atan, p->mod_freq, nullptr, dist, amp, src, w, h, to_mm, __func__);
    const size_t n = (size_t)w * h;
    const int sh = c.binned ? 4 : 0;
    const uint16_t *d0 = src, *d1 = src + n, *d2 = src + 2 * n, *d3 = src + 3 * n;
    for (size_t i = 0; i < n; i++) {
        const int32_t c0 = d0[i] >> sh, c1 = d1[i] >> sh, c2 = d2[i] >> sh, c3 = d3[i] >> sh;
        int32_t phase = 16384;
        uint32_t a = 0;
        if (in_range(c0) && in_range(c1) && in_range(c2) && in_range(c3)) {
            phase = vz_tof_phase(atan, c2 - c0, c3 - c1, 16384);
            a = amp_of(c2 - c0, c3 - c1);
        }
        amp[i] = a;
        dist[i] = to_mm(phase);
    }
    return true;
}

bool epc_calc_dist_calib_basic(vezor_drv_t *drv, uint16_t *dist, uint32_t *amp,
                               const uint16_t *src, uint32_t w, uint32_t h, uint32_t code)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return false;
    // The calibration, range and ambient image change under this lock; the
    // whole image is computed against one version of them.
    pthread_mutex_lock(&p->calib_lock);
    const bool done = epc_dist_basic_locked(drv, dist, amp, src, w, h, code);
    pthread_mutex_unlock(&p->calib_lock);
    return done;
}

} // extern "C"
