// The two sensor features the frame decode runs first: the automatic
// integration time, which steers the exposure by the share of dark and
// saturated samples, and the interference check, which moves the sync delay
// when another camera's light disturbs the DCS pairs.

#include <atomic>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_drv_sync.h"
#include "vz_epc.h"

namespace {

// Process-wide, as the sensor's timing is: the last adjustment (monotonic
// us, 0 none) and the monotonic second of the last sync-delay change; a
// clock that steps back must not hold either off.
std::atomic<int64_t> g_intg_adjusted_us{0};
std::atomic<int64_t> g_sync_changed_sec{0};

// The 12 counting bits of a raw sample in the sensor's output mode.
inline uint32_t sample(const epc_priv_t *p, uint16_t v)
{
    return p->out_mode == EPC_OUT_MODE_BINNED ? v >> 4 : v;
}

int32_t intg_step(const epc_priv_t *p, const uint16_t *src, uint32_t n)
{
    uint32_t low = 0, high = 0, bad = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t s = sample(p, src[i]);
        if (s < 2 || s >= 4095)
            bad++;
        else if (s <= 511)
            low++;
        else if (s >= 3585)
            high++;
    }
    const uint32_t bad_pct = n ? (uint32_t)((uint64_t)bad * 1000 / n) : 0;
    VZ_LOG_AS("_feature_auto_intg_calc_step", LOG_LEVEL_TRACE, "TRC",
              "[%s]bad_pct:%d, bad_cnt:%d, cnt_high/low:%d,%d sat_ratio: %d,\n", (int)bad_pct,
              (int)bad, (int)high, (int)low, (int)p->f_param_sat_ratio);
    auto expose = [&]() { return high > 10 ? 0 : low <= 512 ? 50 : 0; };
    if (p->f_param_sat_ratio > bad_pct)
        return expose();
    if (bad_pct > 9)
        return -10 * (int32_t)(bad_pct / 10);
    if (bad_pct >= 1 && high > 512)
        return -10;
    return expose();
}

} // namespace

extern "C" {

void _feature_auto_intg(vezor_drv_t *drv, const vezor_frame_info_t *info, const uint16_t *src,
                        uint32_t src_len)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p || !info || !src || !p->f_en_auto_intg || !p->f_param_sat_ratio || p->f_en_hdr)
        return;
    const int64_t now = vz_mono_us(), last = g_intg_adjusted_us.load();
    if (last != 0 && now - last <= 1000)
        return;
    const uint32_t n = (info->frame_size < src_len ? info->frame_size : src_len) / 2;
    const int32_t step = intg_step(p, src, n);
    vezor_param_item_t it = vz_drv_param_item(PARAM_INTG_TIME, sizeof it.param_val.intg);
    if (!vezor_param_batch_get(drv->dev, &it, 1)) {
        VZ_LOGE("[%s]get intg failed\n");
        return;
    }
    const int32_t cur = it.param_val.intg.intg_us;
    int32_t want = cur + step;
    want = want < 50 ? 50 : want > 1500 ? 1500 : want;
    if (want != cur) {
        VZ_LOGD("[%s]AUTO_INTG: %d->%d\n", cur, want);
        it.param_val.intg.intg_us = (uint16_t)want;
        if (!vezor_param_batch_set(drv->dev, &it, 1))
            VZ_LOGE("[%s]adjust intg from %d to %d failed\n", cur, want);
    }
    g_intg_adjusted_us.store(now);
}

bool _epc_feature_sync_delay(vezor_drv_t *drv, const vezor_frame_info_t *info,
                             const uint16_t *src, uint32_t src_len)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p || !info || !src)
        return true;
    const uint64_t px = (uint64_t)info->width * info->height;
    const uint32_t len = info->frame_size < src_len ? info->frame_size : src_len;
    if (px == 0 || len < 8 * px)
        return true;
    // Undisturbed, the two samples of a pair add up to twice the mid-scale.
    const uint16_t *d0 = src, *d1 = src + px, *d2 = src + 2 * px, *d3 = src + 3 * px;
    uint64_t c02 = 0, c13 = 0;
    for (uint64_t i = 0; i < len / 8; i++) {
        const uint32_t a = sample(p, d0[i]) & 0xFFF, b = sample(p, d2[i]) & 0xFFF;
        const uint32_t c = sample(p, d1[i]) & 0xFFF, d = sample(p, d3[i]) & 0xFFF;
        c02 += a + b >= 4017 && a + b <= 4175;
        c13 += c + d >= 4017 && c + d <= 4175;
    }
    if (c02 * 100 / px > 60 && c13 * 100 / px > 60)
        return true;
    const int64_t sec = vz_mono_us() / 1000000;
    if (sec == g_sync_changed_sec.load())
        return true;
    vezor_param_item_t it = vz_drv_sync_delay_item(p->f_param_sync_delay);
    if (!vezor_param_batch_set(drv->dev, &it, 1))
        VZ_LOGE("[%s]set sync delay %d failed\n", (int)p->f_param_sync_delay);
    g_sync_changed_sec.store(sec);
    return false;
}

} // extern "C"
