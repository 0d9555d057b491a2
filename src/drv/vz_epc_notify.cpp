// EPC reactions to parameter changes made through the core: frame rate,
// integration times, frame format (sport mode), modulation frequency,
// ambient-light divisor and the region of interest with its binning.
#include <cstring>

#include "base/vz_log.h"
#include "vz_drv_sync.h"
#include "vz_epc.h"

namespace {

// The system calibration the device keeps for its current frequency and
// format.
void reread_sys_calib(vezor_drv_t *drv, epc_priv_t *p)
{
    vezor_param_item_t it = vz_drv_param_item(PARAM_SYS_CALIB_COEFF, sizeof it.param_val);
    if (!vezor_param_batch_get(drv->dev, &it, 1) || !it.param_val.sys_calib_coeff.valid)
        return;
    p->sys_calib_coeff = it.param_val.sys_calib_coeff.coeff;
    p->sys_calib_offset = it.param_val.sys_calib_coeff.offset;
}

// Output frame size of a binning mode in ROI readout; false for an unknown
// mode.
bool binned_size(uint8_t binning, uint32_t *w, uint32_t *h)
{
    static const uint8_t kcol[5] = {0, 1, 2, 3, 1};
    static const uint8_t krow[5] = {0, 1, 2, 3, 2};
    if (binning > 4)
        return false;
    *w = 320u >> kcol[binning];
    *h = 240u >> krow[binning];
    return true;
}

} // namespace

extern "C" {

void epc_on_update_fps(vezor_drv_t *drv, uint32_t fps)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return;
    p->fps_set = fps;
    p->fps_changed = 1;
}

void epc_on_update_intg_time(vezor_drv_t *drv, uint32_t value, uint8_t which)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return;
    if (which == 0) {
        if (value != 65535)
            p->intg_time = value;
    } else if (which == 1) {
        p->f_en_hdr = value != 0;
    }
    VZ_LOGD("[%s]intg%d: %d, hdr_en=%d\n", which + 1, (int)value, (int)p->f_en_hdr);
}

void epc_on_update_frame_format(vezor_drv_t *drv, uint32_t format)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return;
    if (format == FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1) {
        p->f_en_sport = 1;
        p->sport_sub_mode = 1;
    } else if (format == FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2) {
        p->f_en_sport = 1;
        p->sport_sub_mode = 0;
    } else {
        p->f_en_sport = 0;
        p->sport_sub_mode = 0;
    }
    reread_sys_calib(drv, p);
}

void epc_on_update_mod_freq(vezor_drv_t *drv, uint32_t f0, uint32_t f1, uint32_t)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return;
    if (f0)
        epc_event_freq_change(drv, f0, f1);
    reread_sys_calib(drv, p);
}

void epc_on_update_ambient_light_coeff(vezor_drv_t *drv, uint16_t coeff)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (p)
        p->ambient_light_coeff = coeff ? coeff : 1;
}

void epc_on_update_roi(vezor_drv_t *drv, const vezor_param_roi_t *roi)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p || !roi)
        return;
    if (p->out_mode != EPC_OUT_MODE_ROI && p->out_mode != EPC_OUT_MODE_BINNED)
        p->out_mode = EPC_OUT_MODE_ROI;
    // The ROI, the calibration cut to it, the frame size and the lens map
    // change under the one exclusive hold of this call: a decode sees all
    // of them before or all after.
    std::memcpy(&p->roi, roi, sizeof p->roi);
    const bool stale = !epc_calc_calib_match(drv);
    if (stale) {
        epc_calc_unmount_clib(drv);
        epc_calc_mount_calib(drv);
    }
    vezor_param_roi_t r;
    std::memcpy(&r, roi, sizeof r);
    // The change is judged against the size before this update, so that a
    // switch back to an earlier binning rebuilds what the switch away did.
    const uint32_t prev_w = p->width, prev_h = p->height;
    uint32_t w = prev_w, h = prev_h;
    if (p->out_mode == EPC_OUT_MODE_ROI && !binned_size(r.binning, &w, &h))
        VZ_LOGE("[%s] roi wrong mode: %u\n", (unsigned)r.binning);
    const bool resized = w != prev_w || h != prev_h;
    if (resized) {
        p->width = w;
        p->height = h;
        _epc_filter_bpf_reload_parameter(drv, true);
    }
    // (A calibration cut to another window no longer serves the frames,
    // whatever their size: remounted above.)
    if (!resized && !stale) {
        VZ_LOGD("[%s] roi updated: %ux%u @ (%u, %u), binning=%u\n", w, h, (unsigned)r.scol,
                (unsigned)r.srow, (unsigned)r.binning);
        return;
    }
    if (resized)
        epc_lens_map_rebuild(drv);
    vz_calib_len_param_t m;
    std::memset(&m, 0, sizeof m);
    epc_lens_param_get(drv, &m, w, h, 0);
    VZ_LOGD("[%s] roi updated: %ux%u @ (%u, %u), binning=%u, len=[%f,%f,%f,%f]\n", w, h,
            (unsigned)r.scol, (unsigned)r.srow, (unsigned)r.binning, m.cx, m.cy, m.fx, m.fy);
}

} // extern "C"
