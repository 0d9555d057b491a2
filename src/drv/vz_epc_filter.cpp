// EPC filter switches (ids 0 to 14; 3 is reserved) and the bilateral
// context they set up.
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "vz_drv_sync.h"
#include "vz_epc.h"

namespace {

// Depth filter mode that also loads the bilateral parameters; any other mode only sets the enable
// flag.
constexpr uint8_t k_depth_mode_bilateral = 0xF0;
// Size of the ambient-light buffer allocated when none exists: 320 x 240 pixels at two bytes each.
constexpr uint32_t k_ambient_bytes = 153600;

// Sends n parameter items to the device in one batch; true when the device accepted them.
bool send(vezor_drv_t *drv, vezor_param_item_t *items, int n)
{
    return vezor_param_batch_set(drv->dev, items, n);
}

// Sets the frame format through a single parameter item.
bool set_frame_format(vezor_drv_t *drv, uint32_t fmt)
{
    vezor_param_item_t it = vz_drv_param_item(PARAM_FRAME_FORMAT, sizeof(uint32_t));
    it.param_val.frame_format.format = fmt;
    return send(drv, &it, 1);
}

// Both of the first two switch fields take the same on value and the third is 0; the call's result
// is not checked, so the lens switch returns true either way.
void lens_switches(vezor_drv_t *drv, uint8_t on)
{
    vezor_lens_calib_cfg_t c = {on, on, 0};
    vezor_lens_calib_config_set(drv->dev, &c);
}

// Sends both integration times in one batch and marks HDR enabled only after the device accepts
// them; on failure the state is unchanged.
bool enable_hdr(vezor_drv_t *drv, epc_priv_t *p, const vezor_filter_args_u &a)
{
    vezor_param_item_t it[2] = {vz_drv_param_item(PARAM_INTG_TIME, sizeof(uint16_t) * 2),
                                vz_drv_param_item(PARAM_HDR_INTG_TIME, sizeof(uint16_t))};
    it[0].param_val.intg.intg_us = a.intg.intg_3d;
    it[1].param_val.intg_hdr.intg_3dhdr = a.intg.intg_3dhdr;
    if (!send(drv, it, 2)) {
        VZ_LOGE("[%s]enable HDR failed\n");
        return false;
    }
    p->f_en_hdr = 1;
    p->f_param_hdr_intg = a.intg.intg_3d;
    return true;
}

// Clears the HDR flag and stored time only once the device accepts the HDR item.
bool disable_hdr(vezor_drv_t *drv, epc_priv_t *p)
{
    vezor_param_item_t it = vz_drv_param_item(PARAM_HDR_INTG_TIME, sizeof(uint16_t));
    if (!send(drv, &it, 1)) {
        VZ_LOGE("[%s]disable HDR failed\n");
        return false;
    }
    p->f_en_hdr = 0;
    p->f_param_hdr_intg = 0;
    return true;
}

// mode indexes kfmt: 0 and 1 pick the dual formats, 2 the single four-DCS format that
// disable_sport also restores.
bool enable_sport(vezor_drv_t *drv, epc_priv_t *p, uint8_t mode)
{
    VZ_LOGD("[%s]Enable sport mode: %d\n", mode);
    static const uint32_t kfmt[3] = {FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2,
                                     FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1,
                                     FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4};
    // Values above 2 are refused before anything is sent, so the format and sport state stay as
    // they were.
    if (mode > 2) {
        VZ_LOGD("[%s]wrong SPORT MODE: %d\n", mode);
        return false;
    }
    if (!set_frame_format(drv, kfmt[mode])) {
        if (mode == 0)
            VZ_LOGE("[%s]enable SPORT MODE 0 failed\n");
        else
            VZ_LOGE("[%s]enable SPORT MODE 1 failed\n");
        return false;
    }
    // The format's own notification ran first; the switch's mode wins.
    p->f_en_sport = 1;
    p->sport_sub_mode = mode;
    return true;
}

// Returns to the single four-DCS format; only the flag is cleared, and sport_sub_mode keeps its
// last value.
bool disable_sport(vezor_drv_t *drv, epc_priv_t *p)
{
    if (!set_frame_format(drv, FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4)) {
        VZ_LOGE("[%s]disable sport mode failed\n");
        return false;
    }
    VZ_LOGD("[%s]Disable sport mode\n");
    p->f_en_sport = 0;
    return true;
}

// The coefficients come from the device, not the caller; a failed read or a cleared valid flag
// leaves the flag and the stored values untouched.
bool enable_sys_calib(vezor_drv_t *drv, epc_priv_t *p)
{
    VZ_LOGD("[%s]Enable sys calib\n");
    vezor_param_item_t it = vz_drv_param_item(PARAM_SYS_CALIB_COEFF, sizeof(vezor_param_val_u));
    if (!vezor_param_batch_get(drv->dev, &it, 1) || !it.param_val.sys_calib_coeff.valid) {
        VZ_LOGD("[%s]Sys calib param not valid\n");
        return false;
    }
    p->sys_calib_coeff = it.param_val.sys_calib_coeff.coeff;
    p->sys_calib_offset = it.param_val.sys_calib_coeff.offset;
    p->f_en_sys_calib = 1;
    return true;
}

// The lock covers only the buffer and its length, which the gray-frame path also reallocates; an
// existing buffer is kept whatever its size.
bool enable_ambient(epc_priv_t *p, uint16_t k)
{
    pthread_mutex_lock(&p->ambient_lock);
    if (!p->ambient_buf) {
        p->ambient_buf = static_cast<uint16_t *>(std::calloc(1, k_ambient_bytes));
        p->ambient_buf_len = p->ambient_buf ? k_ambient_bytes : 0;
    }
    const bool ok = p->ambient_buf != nullptr;
    pthread_mutex_unlock(&p->ambient_lock);
    if (!ok) {
        VZ_LOGE("[%s]malloc failed\n");
        return false;
    }
    p->f_en_ambient_light = 1;
    // A factor of 0 is stored as 1.
    p->ambient_light_coeff = k ? k : 1;
    return true;
}

// The flag is set before the match is checked, so it stays set when false is returned for a failed
// match or for sport mode in a sub-mode other than 0.
bool enable_pix_calib(vezor_drv_t *drv, epc_priv_t *p)
{
    p->f_en_pix_calib = 1;
    if (!epc_calc_calib_match(drv) || (p->f_en_sport && p->sport_sub_mode != 0))
        return false;
    VZ_LOGD("[%s]pix calib enabled\n");
    return true;
}

} // namespace

extern "C" {

bool epc_filter_enable(vezor_drv_t *drv, vezor_filter_id_e id, const vezor_filter_args_u *args)
{
    epc_priv_t *p = epc_priv_of(drv);
    // Rejects ids outside 0..TEMP_CALIB and the reserved id; a null args fails every id, even
    // those that read no argument.
    if (!p || !args || (int)id < 0 || (int)id > VEZOR_FILTER_ID_TEMP_CALIB ||
        id == VEZOR_FILTER_ID_RESERVED)
        return false;
    const vezor_filter_args_u &a = *args;
    switch (id) {
    case VEZOR_FILTER_ID_LEN_CALIB:
        lens_switches(drv, 1);
        return true;
    case VEZOR_FILTER_ID_PIXEL_CALIB:
        return enable_pix_calib(drv, p);
    case VEZOR_FILTER_ID_DEPTH_FILTER:
        p->f_en_bpf2d_iir = 1;
        // Strength is in thousandths: a strength of 20 gives a spatial sigma of 0.02. The range
        // sigma 0.05 differs from the 0.1 set at init, so the first bilateral enable rebuilds the
        // context.
        if (a.depth_filter_mode == k_depth_mode_bilateral) {
            p->bpf_sigma_spatial = (float)a.depth_filter_strength / 1000.0f;
            p->bpf_sigma_range = 0.05f;
            p->bpf_range_min = 0;
            p->bpf_range_max = 4096;
            // With force false, the context is rebuilt only if a parameter or the frame size
            // changed.
            _epc_filter_bpf_reload_parameter(drv, false);
        }
        return true;
    case VEZOR_FILTER_ID_AMP:
        p->f_param_min_amp = a.min_amp;
        p->f_en_minamp = 1;
        return true;
    case VEZOR_FILTER_ID_AUTO_INTG:
        p->f_param_sat_ratio = a.sat_ratio;
        p->f_en_auto_intg = 1;
        return true;
    case VEZOR_FILTER_ID_SYNC_DELAY:
        p->f_param_sync_delay = a.sync_delay;
        p->f_en_sync_delay = 1;
        return true;
    case VEZOR_FILTER_ID_TEMP_MONITOR:
        p->f_en_temp_monitor = 1;
        return true;
    case VEZOR_FILTER_ID_HDR:
        return enable_hdr(drv, p, a);
    case VEZOR_FILTER_ID_OFFSET:
        if (p->f_param_offset_mm != a.offset_mm)
            VZ_LOGD("[%s]offset_mm: %d -> %d\n", (int)p->f_param_offset_mm, (int)a.offset_mm);
        p->f_param_offset_mm = a.offset_mm;
        p->f_en_offset = 1;
        return true;
    case VEZOR_FILTER_ID_SPORT_MODE:
        return enable_sport(drv, p, a.sport_mode);
    case VEZOR_FILTER_ID_SYS_CALIB:
        return enable_sys_calib(drv, p);
    case VEZOR_FILTER_ID_AMBIENT_LIGHT_CALIB:
        return enable_ambient(p, a.k_ambient_light);
    case VEZOR_FILTER_ID_FLYNOISE:
        // Thresholds above 31 are clamped: 40 is stored as 31.
        p->f_param_flyfilter_th = a.fly_noise_threshold < 31 ? a.fly_noise_threshold : 31;
        p->f_en_flyfilter = 1;
        return true;
    case VEZOR_FILTER_ID_TEMP_CALIB:
        p->f_en_temp_calib = 1;
        return true;
    default:
        return false;
    }
}

bool epc_filter_disable(vezor_drv_t *drv, vezor_filter_id_e id)
{
    epc_priv_t *p = epc_priv_of(drv);
    // The same id checks as enabling; disabling takes no arguments.
    if (!p || (int)id < 0 || (int)id > VEZOR_FILTER_ID_TEMP_CALIB ||
        id == VEZOR_FILTER_ID_RESERVED)
        return false;
    switch (id) {
    case VEZOR_FILTER_ID_LEN_CALIB:
        lens_switches(drv, 0);
        return true;
    case VEZOR_FILTER_ID_PIXEL_CALIB:
        p->f_en_pix_calib = 0;
        VZ_LOGD("[%s]pix calib disabled\n");
        return true;
    case VEZOR_FILTER_ID_DEPTH_FILTER:
        p->f_en_bpf2d_iir = 0;
        return true;
    case VEZOR_FILTER_ID_AMP:
        // The hysteresis state is the decodes' (decode_lock): the next one
        // drops it.
        p->f_en_minamp = 0;
        p->minamp_drop = 1;
        return true;
    case VEZOR_FILTER_ID_AUTO_INTG:
        p->f_en_auto_intg = 0;
        // Unlike the other switches, the parameter is cleared along with the flag.
        p->f_param_sat_ratio = 0;
        return true;
    case VEZOR_FILTER_ID_SYNC_DELAY:
        p->f_en_sync_delay = 0;
        return true;
    case VEZOR_FILTER_ID_TEMP_MONITOR:
        p->f_en_temp_monitor = 0;
        return true;
    case VEZOR_FILTER_ID_HDR:
        return disable_hdr(drv, p);
    case VEZOR_FILTER_ID_OFFSET:
        p->f_en_offset = 0;
        return true;
    case VEZOR_FILTER_ID_SPORT_MODE:
        return disable_sport(drv, p);
    case VEZOR_FILTER_ID_SYS_CALIB:
        // The coefficients read at enable stay stored; enabling again reads them afresh from the
        // device.
        p->f_en_sys_calib = 0;
        return true;
    case VEZOR_FILTER_ID_AMBIENT_LIGHT_CALIB:
        p->f_en_ambient_light = 0;
        return true;
    case VEZOR_FILTER_ID_FLYNOISE:
        p->f_en_flyfilter = 0;
        return true;
    case VEZOR_FILTER_ID_TEMP_CALIB:
        p->f_en_temp_calib = 0;
        return true;
    default:
        return false;
    }
}

// Rebuilds the bilateral context from the stored parameters unless force is false and the existing
// context already matches them and the frame size.
void _epc_filter_bpf_reload_parameter(vezor_drv_t *drv, bool force)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return;
    const vz_bpf2d_iir_ctx_t &c = p->bpf_ctx;
    // The context keeps its range clamped to 4096 values.
    const uint32_t lo = p->bpf_range_min, hi = p->bpf_range_max;
    // With lo 0 and hi 4096, hi reaches lo + 4096, so the context is expected to hold 4095; with
    // hi 1000 it holds 1000.
    const float want_max = (float)(hi >= lo + 4096 ? lo + 4095 : hi);
    // A context without a range table never counts as matching.
    if (!force && c.range_table && c.w == p->width && c.h == p->height &&
        c.sigma_spatial == p->bpf_sigma_spatial && c.sigma_range == p->bpf_sigma_range &&
        c.range_min == (float)lo && c.range_max == want_max)
        return;
    VZ_LOG_AS("_filter_bpf_reload_parameter", LOG_LEVEL_DEBUG, "DBG",
              "[%s]bpf2d_iir reload: %f/%f/%u/%u\n", (double)p->bpf_sigma_spatial,
              (double)p->bpf_sigma_range, (unsigned)lo, (unsigned)hi);
    // The old context is released before the new one is built; an init failure is only logged.
    vz_bpf2d_iir_uninit(&p->bpf_ctx);
    const bool ok = vz_bpf2d_iir_init(&p->bpf_ctx, p->width, p->height, p->bpf_sigma_spatial,
                                      p->bpf_sigma_range, p->bpf_range_min, p->bpf_range_max);
    if (!ok)
        VZ_LOGE("[%s]vz_bpf2d_iir_init failed\n");
}

} // extern "C"
