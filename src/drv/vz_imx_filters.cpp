// IMX570 distance filters: the chain a distance decode runs after its kernel
// (median, bilateral, fly-pixel, minimum amplitude with hysteresis, hole
// filling, amplitude mask) and the rebuild of the bilateral context when its
// settings change.
//
// The decode holds bpf_mutex over the whole chain, so the bilateral context
// and the hysteresis state cannot be rebuilt or freed under it.
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/vz_flypix.h"
#include "algo/vz_median.h"
#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_imx.h"
#include "vz_imx_dist.h"

namespace {

// The bilateral stage: only with a context set up for this frame size.
bool bilateral(imx_priv_t *pv, uint16_t *dst, const uint16_t *src, uint32_t w, uint32_t h)
{
    vz_bpf2d_iir_ctx_t *c = &pv->bpf_ctx;
    if (c->range_table && c->w == w && c->h == h) {
        vz_bpf2d_iir(c, dst, src, w, h);
        return true;
    }
    if (!(pv->decode_warned & IMX_WARNED_BPF_SIZE)) {
        VZ_LOGW("[%s]depth filter not set up for a %ux%u frame: skipped\n", w, h);
        pv->decode_warned |= IMX_WARNED_BPF_SIZE;
    }
    return false;
}

} // namespace

extern "C" {

void _imx_feature_minamp_filter(imx_priv_t *pv, uint16_t *img, const uint32_t *amp, uint32_t n)
{
    if (!pv || !img || !amp)
        return;
    if (pv->f_en_hysteresis && (!pv->hyst_mask || pv->hyst_mask_size < n)) {
        std::free(pv->hyst_mask);
        pv->hyst_mask = static_cast<uint8_t *>(vz_xcalloc(n, 1, "_feature_minamp_filter", -3));
        pv->hyst_mask_size = n;
    }
    if (!pv->f_en_amp)
        return;
    const uint64_t m = pv->f_param_min_amp, t = m * m;
    if (!pv->f_en_hysteresis) {
        for (uint32_t i = 0; i < n; i++)
            if (amp[i] < t)
                img[i] = 0;
        return;
    }
    // Inside the band [T - H, T) a pixel keeps its state of the last frame,
    // so a weak surface near the limit does not flicker.
    const uint64_t hy = pv->f_param_hysteresis, hb = hy * hy;
    uint8_t *on = pv->hyst_mask;
    for (uint32_t i = 0; i < n; i++) {
        const uint64_t a = amp[i];
        if (a >= t)
            on[i] = 1;
        else if (a == 0 || a + hb < t)
            on[i] = 0;
        if (!on[i])
            img[i] = 0;
    }
}

uint16_t *imx_filter_chain(imx_priv_t *pv, uint16_t *cur, uint16_t *other, const uint32_t *amp,
                           uint32_t w, uint32_t h)
{
    const uint32_t n = w * h;
    auto flip = [&](uint16_t *out) {
        other = cur;
        cur = out;
    };
    if (pv->f_en_median) {
        vz_median2d_u16(other, cur, (int)w, (int)h, 3);
        flip(other);
    }
    if (pv->f_en_bpf2d_iir && bilateral(pv, other, cur, w, h))
        flip(other);
    if (pv->f_en_flyfilter) {
        const int th = 32 - (int)std::min<uint32_t>(pv->f_param_flyfilter_th, 31);
        vz_flypix_u16_k5(other, cur, (int)w, (int)h, th);
        flip(other);
    }
    _imx_feature_minamp_filter(pv, cur, amp, n);
    if (pv->f_en_fill_hole) {
        vz_fhole_u16_k3(other, cur, (int)w, (int)h, 0);
        flip(other);
    }
    imx_amp_mask(cur, amp, n);
    return cur;
}

void _imx_filter_bpf_reload_parameter(vezor_drv_t *row, bool force)
{
    static const char k_name[] = "_filter_bpf_reload_parameter";
    imx_priv_t *pv = row ? static_cast<imx_priv_t *>(row->priv) : nullptr;
    if (!pv)
        return;
    const float ss = pv->f_param_bpf_sigma_spatial, sr = pv->f_param_bpf_sigma_range;
    const uint16_t lo = pv->f_param_bpf_range_min, hi = pv->f_param_bpf_range_max;
    pthread_mutex_lock(&pv->bpf_mutex);
    vz_bpf2d_iir_ctx_t *c = &pv->bpf_ctx;
    if (force || c->sigma_spatial != ss || c->sigma_range != sr || c->range_min != (float)lo ||
        c->range_max != (float)hi) {
        vz_log(nullptr, LOG_LEVEL_DEBUG, "DBG", "[%s]bpf2d_iir reload: %f/%f/%u/%u\n", k_name,
               (double)ss, (double)sr, (unsigned)lo, (unsigned)hi);
        vz_bpf2d_iir_uninit(c);
        if (!vz_bpf2d_iir_init(c, pv->work_w, pv->work_h, ss, sr, lo, hi)) {
            vz_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]vz_bpf2d_iir_init failed\n", k_name);
            // Remember the refused settings (the context holds no table, so
            // the stage is skipped) rather than retrying on every frame.
            c->sigma_spatial = ss;
            c->sigma_range = sr;
            c->range_min = (float)lo;
            c->range_max = (float)hi;
        }
    }
    pthread_mutex_unlock(&pv->bpf_mutex);
}

} // extern "C"
