// IMX570 interference check: light of another time-of-flight camera breaks
// the symmetry of a pixel's four correlation samples. Undisturbed, the two
// samples of each opposite pair add up to twice the background, which is 0
// for the sensor's signed samples. When too few pixels are undisturbed the
// driver asks the camera for another sync delay (a random one unless the
// user fixed it) and drops the frame; at most once a second, process-wide.
#include <atomic>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_imx.h"
#include "vz_drv_sync.h"
#include "vz_imx_dist_px.h"

namespace {

// Half-width of the band of an undisturbed pair sum, in sample units.
constexpr int32_t k_band = 79;
// Seconds (monotonic clock) of the last sync-delay change, for all devices.
std::atomic<int64_t> g_last_change_sec{INT64_MIN / 2};

bool in_band(int32_t sum)
{
    return sum >= -k_band && sum <= k_band;
}

} // namespace

extern "C" {

bool imx_interference_check(vezor_drv_t *row, const uint8_t *src, uint64_t usable, uint32_t meta,
                            uint64_t n)
{
    imx_priv_t *pv = row ? static_cast<imx_priv_t *>(row->priv) : nullptr;
    if (!pv || !src || n == 0)
        return true;
    const int64_t now = vz_mono_us() / 1000000;
    // Only pixels whose four samples lie inside the frame are looked at.
    uint64_t m = 0;
    const uint64_t before = 4 * (uint64_t)meta + 6 * n; // start of plane 3
    if (usable > before)
        m = (usable - before) / 2;
    if (m > n)
        m = n;
    const uint8_t *d[4];
    imx_px_dcs_planes(src, meta, (size_t)n, d);
    uint64_t c02 = 0, c13 = 0;
    for (uint64_t i = 0; i < m; i++) {
        int32_t v[4];
        if (!imx_px_dcs4(d, i, v))
            continue;
        c02 += in_band(v[0] + v[2]);
        c13 += in_band(v[1] + v[3]);
    }
    if (c02 * 100 / n > 60 && c13 * 100 / n > 60)
        return true;
    int64_t last = g_last_change_sec.load();
    if (now - last < 1 || !g_last_change_sec.compare_exchange_strong(last, now))
        return true; // changed within this second (here or on another device)
    vezor_param_item_t it = vz_drv_sync_delay_item(pv->f_param_sync_delay);
    VZ_LOGD("[%s]interference: %u%%/%u%% clean pixels, sync delay %u\n",
            (unsigned)(c02 * 100 / n), (unsigned)(c13 * 100 / n),
            (unsigned)pv->f_param_sync_delay);
    if (!vezor_param_batch_set(row->dev, &it, 1))
        VZ_LOGE("[%s]set sync delay %u failed\n", (unsigned)pv->f_param_sync_delay);
    return false;
}

} // extern "C"
