// IMX570 filter switches: the depth filters and sensor features a caller
// turns on and off by id (0 to 14), with their arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "vz_drv_sync.h"
#include "vz_imx.h"

namespace {

// Ids above this bound never reach enable() or disable(); the public calls answer them with
// failure but still run the telemetry sync.
constexpr uint32_t k_max_id = VEZOR_FILTER_ID_TEMP_CALIB;
// Only this depth_filter_mode value makes DEPTH_FILTER derive bilateral settings from the
// strength; any other mode is just stored.
constexpr uint8_t k_mode_bilateral = 0xF0;

// Result and whether the call ends with the telemetry sync.
struct Res {
    // What imx_filter_enable or imx_filter_disable returns to the caller.
    bool ok;
    // When set, the public call runs vztele_sync even if ok is false. It is cleared when a switch
    // is already in the requested state or a parameter send fails.
    bool sync;
};

// Wraps an integration time and its extra argument in one parameter item for
// vezor_param_batch_set; the callers below pass their values through unchanged.
vezor_param_item_t intg_item(uint16_t us, uint16_t param)
{
    vezor_param_item_t it = vz_drv_param_item(PARAM_INTG_TIME, sizeof it.param_val.intg);
    it.param_val.intg.intg_us = us;
    it.param_val.intg.intg_us_param = param;
    return it;
}

vezor_param_item_t hdr_item(uint16_t us)
{
    vezor_param_item_t it = vz_drv_param_item(PARAM_HDR_INTG_TIME, sizeof it.param_val.intg_hdr);
    it.param_val.intg_hdr.intg_3dhdr = us;
    return it;
}

void lens_switches(vezor_dev_t *dev, uint8_t on)
{
    vezor_lens_calib_cfg_t cfg = {on, on, 0};
    vezor_lens_calib_config_set(dev, &cfg);
}

// Sets the bilateral filter up from a strength (0 to 255). The sigmas are
// real quotients: sigma spatial 0 to 0.255, sigma range 0.05 up to 0.87.
void bilateral_from_strength(vezor_drv_t *row, imx_priv_t *pv, uint8_t strength)
{
    // Worked values: strength 100 gives sigma spatial 0.1 and sigma range (100 - 50) / 250 + 0.05
    // = 0.25. Strength 50 gives 0.05 from either branch, so the two branches meet.
    pv->f_param_bpf_range_min = 0;
    pv->f_param_bpf_range_max = 1024;
    pv->f_param_bpf_sigma_spatial = (float)(strength / 1000.0);
    pv->f_param_bpf_sigma_range = strength > 49 ? (float)((strength - 50) / 250.0 + 0.05) : 0.05f;
    // This runs after the DEPTH_FILTER case has set f_en_median to 1, so a strength of 50 or less
    // leaves the median stage off.
    if (strength <= 50)
        pv->f_en_median = 0;
    // The reload compares the new settings with the context under bpf_mutex and rebuilds it only
    // when they differ.
    _imx_filter_bpf_reload_parameter(row, false);
}

void offset_on(imx_priv_t *pv, const vezor_filter_args_u &a)
{
    // The stored scale is compared in thousandths and truncated: a scale of 1.2345 compares as
    // 1234.
    const int32_t old_x1000 = (int32_t)(1000.0f * pv->f_param_scale);
    if (a.offset_mm != pv->f_param_offset_mm || a.scale_x1000 != old_x1000) {
        // A scale_x1000 of zero, as zeroed arguments give, selects a scale of 1.0.
        const float scale = a.scale_x1000 ? (float)a.scale_x1000 / 1000.0f : 1.0f;
        VZ_LOG_AS("imx_filter_enable", LOG_LEVEL_DEBUG, "DBG",
                  "[%s]scale/offset_mm: %.3f/%d -> %.3f/%d\n", (double)pv->f_param_scale,
                  (int)pv->f_param_offset_mm, (double)scale, (int)a.offset_mm);
        pv->f_param_scale = scale;
        pv->f_param_offset_mm = a.offset_mm;
    }
    // The offset stage is switched on even when scale and offset are unchanged.
    pv->f_en_offset = 1;
}

Res enable(vezor_drv_t *row, imx_priv_t *pv, uint32_t id, const vezor_filter_args_u &a)
{
    vezor_dev_t *dev = row->dev;
    switch (id) {
    case VEZOR_FILTER_ID_LEN_CALIB:
        lens_switches(dev, 1);
        return {true, true};
    case VEZOR_FILTER_ID_PIXEL_CALIB:
        // Pixel calibration is switched on only if imx_calc_calib_match succeeds; otherwise the
        // call fails without a sync.
        if (!imx_calc_calib_match(row))
            return {false, false};
        pv->f_en_pix_calib = 1;
        VZ_LOG_AS("imx_filter_enable", LOG_LEVEL_DEBUG, "DBG", "[%s]pix calib enabled\n");
        return {true, true};
    case VEZOR_FILTER_ID_DEPTH_FILTER:
        pv->f_depth_filter_mode = a.depth_filter_mode;
        pv->f_en_median = 1;
        pv->f_en_fill_hole = 1;
        pv->f_en_bpf2d_iir = 1;
        // Hysteresis stays off here, so the minimum-amplitude filter neither allocates nor uses
        // the hysteresis mask.
        pv->f_en_hysteresis = 0;
        if (a.depth_filter_mode == k_mode_bilateral)
            bilateral_from_strength(row, pv, a.depth_filter_strength);
        return {true, true};
    case VEZOR_FILTER_ID_AMP:
        pv->f_en_amp = 1;
        pv->f_param_min_amp = a.min_amp;
        return {true, true};
    case VEZOR_FILTER_ID_AUTO_INTG: {
        // Already on: success, with no parameter sent and no sync.
        if (pv->f_en_auto_intg)
            return {true, false};
        std::fputs("\n\nenable auto intg\n", stdout);
        pv->f_en_auto_intg = 1;
        // Only the local HDR flag is cleared; no HDR parameter is sent to the device.
        pv->f_en_hdr = 0;
        // The raw argument is cut to 16 bits as the integration item's extra argument.
        const vezor_param_item_t it = intg_item(65535, (uint16_t)a.raw);
        if (!vezor_param_batch_set(dev, &it, 1)) {
            VZ_LOG_AS("imx_filter_enable", LOG_LEVEL_ERROR, "ERR", "[%s]enable AUTO_INTG failed\n");
            return {false, false};
        }
        return {true, true};
    }
    case VEZOR_FILTER_ID_SYNC_DELAY:
        pv->f_en_sync_delay = 1;
        pv->f_param_sync_delay = a.sync_delay;
        return {true, true};
    case VEZOR_FILTER_ID_TEMP_MONITOR:
        pv->f_en_temp_monitor = 1;
        return {true, true};
    case VEZOR_FILTER_ID_HDR: {
        // Both times go in one batch, and f_en_hdr is set only after the send succeeds.
        const vezor_param_item_t it[2] = {intg_item(a.intg.intg_3d, 0),
                                          hdr_item(a.intg.intg_3dhdr)};
        if (!vezor_param_batch_set(dev, it, 2)) {
            VZ_LOG_AS("imx_filter_enable", LOG_LEVEL_ERROR, "ERR", "[%s]enable HDR failed\n");
            return {false, false};
        }
        pv->f_en_hdr = 1;
        return {true, true};
    }
    case VEZOR_FILTER_ID_OFFSET:
        offset_on(pv, a);
        return {true, true};
    case VEZOR_FILTER_ID_FLYNOISE:
        pv->f_en_flyfilter = 1;
        // Clamped to 31 because the filter chain uses 32 minus this value: 31 gives 1, and 0 gives
        // 32.
        pv->f_param_flyfilter_th = a.fly_noise_threshold > 31 ? 31 : a.fly_noise_threshold;
        return {true, true};
    case VEZOR_FILTER_ID_TEMP_CALIB:
        pv->f_en_temp_calib = 1;
        return {true, true};
    // Unsupported ids fail but still sync.
    default: // RESERVED, SPORT_MODE, SYS_CALIB, AMBIENT_LIGHT_CALIB
        return {false, true};
    }
}

Res disable(vezor_drv_t *row, imx_priv_t *pv, uint32_t id)
{
    vezor_dev_t *dev = row->dev;
    switch (id) {
    case VEZOR_FILTER_ID_LEN_CALIB:
        lens_switches(dev, 0);
        return {true, true};
    case VEZOR_FILTER_ID_PIXEL_CALIB:
        pv->f_en_pix_calib = 0;
        VZ_LOG_AS("imx_filter_disable", LOG_LEVEL_DEBUG, "DBG", "[%s]pix calib disabled\n");
        return {true, true};
    case VEZOR_FILTER_ID_DEPTH_FILTER:
        pv->f_en_median = 0;
        pv->f_en_hysteresis = 0;
        pv->f_en_bpf2d_iir = 0;
        pv->f_en_fill_hole = 0;
        return {true, true};
    case VEZOR_FILTER_ID_AMP:
        pv->f_en_amp = 0;
        // The decode uses the mask under bpf_mutex.
        pthread_mutex_lock(&pv->bpf_mutex);
        // With the mask freed and its size set to 0, the next minimum-amplitude pass allocates a
        // new one if hysteresis is on.
        std::free(pv->hyst_mask);
        pv->hyst_mask = nullptr;
        pv->hyst_mask_size = 0;
        pthread_mutex_unlock(&pv->bpf_mutex);
        return {true, true};
    case VEZOR_FILTER_ID_AUTO_INTG: {
        // Already off: success, with no parameter sent and no sync.
        if (!pv->f_en_auto_intg)
            return {true, false};
        pv->f_en_auto_intg = 0;
        VZ_LOG_AS("imx_filter_disable", LOG_LEVEL_DEBUG, "DBG", "[%s]disable AUTO intg\n");
        const vezor_param_item_t it = intg_item(65534, 0);
        (void)vezor_param_batch_set(dev, &it, 1);
        return {true, true};
    }
    case VEZOR_FILTER_ID_SYNC_DELAY:
        pv->f_en_sync_delay = 0;
        return {true, true};
    case VEZOR_FILTER_ID_TEMP_MONITOR:
        pv->f_en_temp_monitor = 0;
        return {true, true};
    case VEZOR_FILTER_ID_HDR: {
        // A zero HDR time is sent; if the send fails, f_en_hdr stays set.
        const vezor_param_item_t it = hdr_item(0);
        if (!vezor_param_batch_set(dev, &it, 1)) {
            VZ_LOG_AS("imx_filter_disable", LOG_LEVEL_ERROR, "ERR", "[%s]disable HDR failed\n");
            return {false, false};
        }
        pv->f_en_hdr = 0;
        return {true, true};
    }
    case VEZOR_FILTER_ID_OFFSET:
        pv->f_en_offset = 0;
        return {true, true};
    // Disable accepts these two ids, although enable rejects them through its default case.
    case VEZOR_FILTER_ID_SYS_CALIB:
    case VEZOR_FILTER_ID_AMBIENT_LIGHT_CALIB:
        return {true, true}; // nothing to switch off
    case VEZOR_FILTER_ID_FLYNOISE:
        pv->f_en_flyfilter = 0;
        return {true, true};
    case VEZOR_FILTER_ID_TEMP_CALIB:
        pv->f_en_temp_calib = 0;
        return {true, true};
    default: // RESERVED, SPORT_MODE
        return {false, true};
    }
}

// The id as the int the caller passed: callers may send values outside the
// enumeration.
uint32_t raw_id(vezor_filter_id_e id)
{
    int32_t v;
    // Four bytes of the enum are read as a signed int. A negative value such as -1 becomes
    // 4294967295 and fails the k_max_id check.
    std::memcpy(&v, &id, sizeof v);
    return (uint32_t)v;
}

} // namespace

extern "C" {

bool imx_filter_enable(vezor_drv_t *row, vezor_filter_id_e id, const vezor_filter_args_u *args)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv)
        return false;
    vezor_filter_args_u a;
    // Without args every field reads as zero: AMP gets a minimum amplitude of 0, and OFFSET falls
    // back to a scale of 1.0.
    std::memset(&a, 0, sizeof a);
    if (args)
        a = *args;
    const uint32_t n = raw_id(id);
    // An id out of range fails but still syncs, the same as the default cases.
    const Res r = n <= k_max_id ? enable(row, pv, n, a) : Res{false, true};
    if (r.sync)
        vztele_sync(pv->tele_handle, 1);
    return r.ok;
}

bool imx_filter_disable(vezor_drv_t *row, vezor_filter_id_e id)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv)
        return false;
    const uint32_t n = raw_id(id);
    // Disable takes no arguments; each case only clears flags or sends fixed values.
    const Res r = n <= k_max_id ? disable(row, pv, n) : Res{false, true};
    if (r.sync)
        vztele_sync(pv->tele_handle, 1);
    return r.ok;
}

} // extern "C"
