// EPC calibration mount: the per-pixel and temperature data of the current
// modulation frequency, cut to the driver's ROI, and the temperature
// correction the calibrated kernels take off every distance.
#include <cmath>
#include <cstring>

#include "base/vz_log.h"
#include "vz_epc.h"

namespace {

// The model the driver uses when a calibration brings none: 12 MHz, CB and
// IB temperature and frame-rate terms in millimetres.
void set_default_temp_model(calib_drnu_result_t *c)
{
    static const float kMm[6] = {14.963f, 0.0f, 13.78f, 1.183f, 0.2f, 0.0f};
    c->tdesc.freq = 12000000;
    c->tdesc.intg = 500;
    c->tcoef_cnt = 6;
    for (int k = 0; k < CALIB_TEMP_COEF_MAX; k++) {
        c->tcoef_mm[k] = k < 6 ? kMm[k] : 0.0f;
        // tcoef holds the same terms as tcoef_mm scaled by 32768 / 12491.352; for example, 14.963
        // mm becomes about 39.25.
        c->tcoef[k] = k < 6 ? kMm[k] / 12491.352f * 32768.0f : 0.0f;
    }
}

bool roi_is_zero(const vezor_param_roi_t &r)
{
    // An all-zero ROI counts as unset, and the mount then replaces it with the calibration's ROI.
    return r.binning == 0 && r.srow == 0 && r.erow == 0 && r.scol == 0 && r.ecol == 0;
}

} // namespace

extern "C" {

bool epc_calc_calib_init(vezor_drv_t *drv)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return false;
    calib_drnu_result_init(&p->calib);
    return true;
}

bool epc_calc_calib_match(vezor_drv_t *drv)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return false;
    // True only when the match call, given the driver's ROI, returns exactly the current
    // modulation frequency; zero or any other result means the calibrated kernels are not used.
    return calib_drnu_result_match(&p->calib, &p->roi) == p->mod_freq;
}

void epc_calc_unmount_clib(vezor_drv_t *drv)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return;
    // The unload always runs; only the log line and the flag depend on whether something was
    // mounted.
    calib_drnu_result_unload(&p->calib);
    if (p->calib_mounted) {
        VZ_LOGD("[%s]Calib data unload [freq=%d, %d]\n", (int)p->mod_freq, 0);
        p->calib_mounted = 0;
    }
}

void epc_calc_calib_free(vezor_drv_t *drv)
{
    epc_calc_unmount_clib(drv);
}

int epc_calc_mount_calib(vezor_drv_t *drv)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return -1;
    VZ_LOGT("[%s]Mount\n");
    // On input cnt is the capacity of calib_freqs; calib_load writes back the number of
    // frequencies it found.
    int32_t cnt = (int32_t)(sizeof p->calib_freqs / sizeof p->calib_freqs[0]);
    const int32_t got = calib_load(p->param_fname, p->mod_freq, &p->calib, p->calib_freqs, &cnt);
    // Only got > 0 with a successful ROI cut mounts. The results -1, -2 and 0, and a failed cut,
    // all fall through to the unmount at the end.
    if (got != -1) {
        p->calib_freq_cnt = cnt > 0 ? (uint32_t)cnt : 0;
        if (got == -2) {
            VZ_LOGW("[%s]  * freq %u not calibrated\n", (unsigned)p->mod_freq);
        } else if (got > 0) {
            // A zero mod_freq asks the mount to adopt whatever frequency the calibration was
            // loaded for, as epc_event_freq_change does with f0 = 0.
            if (p->mod_freq == 0)
                p->mod_freq = (uint32_t)got;
            // The lens block does not depend on the frequency: the first
            // one mounted stays with the driver until close, so that a
            // caller's pointer outlives every later remount.
            if (!p->calib_lens && p->calib.lens) {
                p->calib_lens = p->calib.lens;
                p->calib.lens = nullptr;
            }
            vezor_param_roi_t &r = p->roi;
            if (roi_is_zero(r)) {
                std::memcpy(&r, &p->calib.roi, sizeof r);
                VZ_LOGD("[%s] -> Init driver roi to calib ROI: [%d,%d,%d,%d] binn=%d \n", r.scol,
                        r.srow, r.ecol, r.erow, r.binning);
            }
            if (!calib_drnu_result_apply_roi(&p->calib, &r)) {
                VZ_LOGW("[%s] -> Apply roi to calib data failed\n");
            } else {
                VZ_LOGD("[%s] -> Apply roi to calib OK: [%d,%d,%d,%d] binn=%d \n", r.scol, r.srow,
                        r.ecol, r.erow, r.binning);
                calib_drnu_result_t &c = p->calib;
                // A calibration without temperature terms gets the default 12 MHz model, so the
                // correction below always has a non-zero model frequency.
                if (c.tcoef_cnt == 0)
                    set_default_temp_model(&c);
                VZ_LOGD("[%s]Calib loaded [freq=%.1f]: DRNU: cb=%d, ib=%d, s_um/o_mm=%d/%d; "
                        "TEMP[n=%d]: [%.2f,%.2f,%.2f,%.2f,%.2f]\n",
                        got / 1e6, c.desc.t_cb, c.desc.t_ib, c.rdesc.gscale, c.rdesc.goffset,
                        (int)c.tcoef_cnt, (double)c.tcoef_mm[0], (double)c.tcoef_mm[1],
                        (double)c.tcoef_mm[2], (double)c.tcoef_mm[3], (double)c.tcoef_mm[4]);
                p->calib_mounted = 1;
                return 1;
            }
        }
    }
    // Every failure leaves an empty, re-initialised calibration with calib_mounted cleared, so
    // epc_calc_calib_match fails and decodes use the uncalibrated kernel.
    epc_calc_unmount_clib(drv);
    calib_drnu_result_init(&p->calib);
    VZ_LOGD("[%s]No calib data : freq=%d. Use default scale_um/offset_mm = %d/%d\n",
            (int)p->mod_freq, 1000, 0);
    return -1;
}

bool epc_calib_table_fits(const calib_drnu_result_t *c, uint32_t w, uint32_t h)
{
    if (!c || !c->tbl)
        return false;
    uint64_t tw = c->desc.w, th = c->desc.h;
    if (c->roi_applied) {
        // These are horizontal and vertical pixel steps per binning index 0..4; index 4 steps 2
        // across and 4 down.
        static const uint32_t kbx[5] = {1, 2, 4, 8, 2};
        static const uint32_t kby[5] = {1, 2, 4, 8, 4};
        const vezor_param_roi_t &r = c->roi;
        // Invalid binning or an inverted ROI is rejected before the tables are indexed.
        if (r.binning > 4 || r.ecol < r.scol || r.erow < r.srow)
            return false;
        // Example: scol 0, ecol 319, binning 1 gives 319 / 2 + 1 = 160 columns.
        tw = (uint64_t)(r.ecol - r.scol) / kbx[r.binning] + 1;
        th = (uint64_t)(r.erow - r.srow) / kby[r.binning] + 1;
    }
    return tw == w && th == h;
}

float _epc_calc_get_temp_corr_phase(epc_priv_t *p)
{
    if (!p)
        return 0.0f;
    const calib_drnu_result_t &c = p->calib;
    // A model without a frequency cannot be scaled: no correction (the
    // loader refuses such blocks, the default model has 12 MHz).
    if (c.tdesc.freq == 0)
        return 0.0f;
    // This ratio scales the model's coefficients to the current frequency; for example, 24 MHz
    // against a 12 MHz model gives k = 2.
    const float k = (float)p->mod_freq / (float)c.tdesc.freq;
    const float a_cb = c.tcoef[2] * k, a_ib = c.tcoef[3] * k, a_fps = c.tcoef[4] / 10.0f * k;
    // The latest frame's readings, each read once.
    const int tcb = p->temp_cb, tib = p->temp_ib;
    const uint32_t fps = p->fps_set, intg = p->intg_time;
    // Each temperature term is the reading's offset from the calibration reading times the scaled
    // coefficient, over 10. For example, with tcb 450, t_cb 400 and a_cb 10, the term is 50.
    const float t_cb = (float)((float)(tcb - c.desc.t_cb) * a_cb / 10.0);
    float t = (float)(t_cb + (float)(tib - c.desc.t_ib) * a_ib / 10.0);
    // A calibration frame rate outside 1..30 is replaced by 10.
    const uint32_t f0 = c.desc.fps >= 1 && c.desc.fps <= 30 ? c.desc.fps : 10;
    // An fps_set of 0 means no frame rate is set, and the frame-rate term is left out.
    if (fps > 0)
        t = t + (float)((int64_t)fps - (int64_t)f0) * a_fps;
    // mm converts the correction to millimetres for the log only; 32768 units span range_mm.
    const float mm = (float)p->range_mm / 32768.0f;
    VZ_LOGT("[%s]Tcb=%d[%d],Tib=%d[%d],fps=%d[%d/%d],intg=%d[%d],[cb:%.0f/%.1f,ib:%.0f/%.1f;"
            "fps:%.0f/%.1f] => tcorr: %.0f/%.1fmm(dmax=%d, intg_err=%.1f)\n",
            tcb, c.desc.t_cb, tib, c.desc.t_ib, (int)fps, (int)f0,
            c.tdesc.fps ? (int)c.tdesc.fps : 30, (int)intg, (int)c.tdesc.intg,
            (double)a_cb, (double)(a_cb * mm), (double)a_ib, (double)(a_ib * mm), (double)a_fps,
            (double)(a_fps * mm), (double)t, (double)(t * mm), (int)p->range_mm, 0.0);
    // The correction is returned in the phase units of tcoef, not in millimetres.
    return t;
}

} // extern "C"
