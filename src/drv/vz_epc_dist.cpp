// EPC distance kernels without per-pixel calibration: uncalibrated (phase
// times range) and basic (global scale and offset, wiggle, temperature and
// system calibration), for every frame layout.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "algo/vz_cpu.h"
#include "base/vz_log.h"
#include "vz_epc.h"
#include "vz_epc_dist.h"
#include "vz_epc_px.h"

namespace epc {

Calib calib_consts(epc_priv_t *p)
{
    Calib k;
    k.atan = vz_tof_atan_lut();
    k.sinl = vz_tof_sin_lut();
    k.R = p->range_mm;
    k.P = p->f_en_offset ? p->f_param_offset_mm : 0;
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

namespace {

std::atomic<int> g_force_path{0};

} // namespace

// Each member's vector form is used where it measured faster than its
// scalar loop on one core (bench_epc_decode: *_scalar beside *_sse41).
bool use_sse41(Member m)
{
    static const bool faster[] = {true, true, true, true, true}; // in Member's order
    const int f = g_force_path.load(std::memory_order_relaxed);
    if (f == 1 || !vz_cpu_sse41())
        return false;
    return f == 2 || faster[m];
}

} // namespace epc

extern "C" void epc_dist_force_path(int path)
{
    epc::g_force_path = path;
}

namespace {

using namespace epc;

// The integer pipeline of the global model (layouts other than 4 DCS).
struct BasicInt {
    const Calib &k;
    uint16_t operator()(size_t, int32_t phase) const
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
        dist[o] = to_mm(o, vz_tof_phase(atan, x, y, b));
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
                           uint32_t w, uint32_t h, uint32_t code, const epc_row_out *out)
{
    epc_priv_t *p = epc_priv_of(drv);
    const Code c = parse_code(code);
    if (!p || !dist || !amp || !src || !w || !h || !c.ok)
        return false;
    const size_t n = (size_t)w * h;
    const Calib k = calib_consts(p);
    const uint16_t *amb = ambient_of(p, n);
    if (c.dcs != 4)
        return other_layouts(c, k.atan, p->mod_freq, amb, dist, amp, src, w, h, BasicInt{k},
                             __func__);
    const Dcs4 s{src, src + n, src + 2 * n, src + 3 * n, amb, c.binned, true};
    const BasicFloat to_mm(k);
    const bool sse = use_sse41(k_basic);
    dcs4_rows(s, w, h, dist, amp, out, [&](const Dcs4 &r, size_t, uint16_t *d, uint32_t *a, size_t m) {
        if (sse)
            dcs4_basic_sse41(r, to_mm, d, a, m);
        else
            dcs4_run(r, to_mm, d, a, 0, m);
    });
    return true;
}

bool epc_dist_nocalib_rows(vezor_drv_t *drv, uint16_t *dist, uint32_t *amp, const uint16_t *src,
                           uint32_t w, uint32_t h, uint32_t code, const epc_row_out *out)
{
    epc_priv_t *p = epc_priv_of(drv);
    const Code c = parse_code(code);
    if (!p || !dist || !amp || !src || !w || !h || !c.ok)
        return false;
    const NoCalib to_mm{p->range_mm, p->f_en_offset ? p->f_param_offset_mm : 0};
    if (c.dcs != 4)
        return other_layouts(c, vz_tof_atan_lut(), p->mod_freq, nullptr, dist, amp, src, w, h,
                             to_mm, "epc_calc_dist_nocalib");
    const size_t n = (size_t)w * h;
    const Dcs4 s{src, src + n, src + 2 * n, src + 3 * n, nullptr, c.binned, false};
    const bool sse = use_sse41(k_nocalib);
    dcs4_rows(s, w, h, dist, amp, out, [&](const Dcs4 &r, size_t, uint16_t *d, uint32_t *a, size_t m) {
        if (sse)
            dcs4_nocalib_sse41(r, to_mm, d, a, m);
        else
            dcs4_run(r, to_mm, d, a, 0, m);
    });
    return true;
}

extern "C" {

bool epc_calc_dist_nocalib(vezor_drv_t *drv, uint16_t *dist, uint32_t *amp, const uint16_t *src,
                           uint32_t w, uint32_t h, uint32_t code)
{
    return epc_dist_nocalib_rows(drv, dist, amp, src, w, h, code, nullptr);
}

bool epc_calc_dist_calib_basic(vezor_drv_t *drv, uint16_t *dist, uint32_t *amp,
                               const uint16_t *src, uint32_t w, uint32_t h, uint32_t code)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return false;
    // The frame hook replaces the ambient image under this lock; the whole
    // image is computed against one version of it.
    pthread_mutex_lock(&p->ambient_lock);
    const bool done = epc_dist_basic_locked(drv, dist, amp, src, w, h, code, nullptr);
    pthread_mutex_unlock(&p->ambient_lock);
    return done;
}

} // extern "C"
