// IMX570 parameter notifications: capture state, frame rate, integration
// time with the automatic switch of the frame format for HDR, modulation
// frequency (remounting the calibration and the filter presets of the
// frequency), region of interest (working size, lens map, remount).
#include <cstring>

#include "base/vz_log.h"
#include "core/vz_priv.h"
#include "vz_drv_sync.h"
#include "vz_imx.h"

namespace {

constexpr uint32_t k_fmt_hdr = FRAME_FMT_HDR_8DCS;

// Filter presets by modulation frequency, searched from the top.
struct FreqFilter {
    uint32_t min_mhz;
    uint32_t fly_th;
    float sigma_range;
    float sigma_spatial;
};
const FreqFilter k_freq_filter[8] = {
    {120, 2, 0.05f, 0.01f}, {100, 2, 0.05f, 0.01f}, {80, 3, 0.05f, 0.02f},
    {50, 3, 0.05f, 0.04f},  {30, 4, 0.05f, 0.06f},  {24, 4, 0.05f, 0.08f},
    {20, 10, 0.05f, 0.1f},  {12, 10, 0.05f, 0.2f},
};

bool send_format(vezor_dev_t *dev, uint32_t fmt)
{
    vezor_param_item_t it =
        vz_drv_param_item(PARAM_FRAME_FORMAT, sizeof it.param_val.frame_format);
    it.param_val.frame_format.format = fmt;
    return vezor_param_batch_set(dev, &it, 1);
}

void apply_freq_presets(imx_priv_t *pv, uint32_t f0)
{
    pv->f_param_flyfilter_th = 0;
    const float mhz = (float)(f0 / 1000000);
    for (const FreqFilter &r : k_freq_filter) {
        if ((float)r.min_mhz <= mhz) {
            pv->f_param_flyfilter_th = r.fly_th;
            pv->f_param_bpf_sigma_range = r.sigma_range;
            pv->f_param_bpf_sigma_spatial = r.sigma_spatial;
            break;
        }
    }
    VZ_LOG_AS("imx_on_update_mod_freq", LOG_LEVEL_DEBUG, "DBG", "[%s]FLYF  : threshold=%u\n",
              (unsigned)pv->f_param_flyfilter_th);
    VZ_LOG_AS("imx_on_update_mod_freq", LOG_LEVEL_DEBUG, "DBG",
              "[%s]BPF   : sigma range=%f, sigma spatial=%f\n", (double)pv->f_param_bpf_sigma_range,
              (double)pv->f_param_bpf_sigma_spatial);
    vztele_sync(pv->tele_handle, 1);
}

// Mounts again for the current frequencies.
void remount(vezor_drv_t *row, imx_priv_t *pv)
{
    imx_calc_unmount_calib(row);
    if (pv->dual_freq)
        imx_calc_mount_calib_ex(row, 1);
    else
        imx_calc_mount_calib(row);
}

} // namespace

extern "C" {

void imx_on_cap_state(vezor_drv_t *row, uint8_t started)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv || started)
        return;
    pv->temp_hist_full = 0;
    pv->mon_log_time = imx_time_t{0, 0};
    pv->fps_ref_time = imx_time_t{0, 0};
}

void imx_on_update_fps(vezor_drv_t *row, uint32_t fps)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv)
        return;
    pv->fps = fps;
    pv->fps_changed = 1;
}

void imx_on_update_ambient_light_coeff(vezor_drv_t *, uint16_t) {}

void imx_on_update_frame_format(vezor_drv_t *, uint32_t) {}

void imx_on_update_intg_time(vezor_drv_t *row, uint32_t value, uint8_t which)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv)
        return;
    if (which == 0) {
        if (value != 65535) // the automatic integration time's marker
            pv->intg_time = value;
    } else {
        const uint32_t cur = vz_priv_get_fmt(row->dev);
        int32_t target = -1;
        if (value != 0) {
            if (cur == k_fmt_hdr) {
                pv->f_en_hdr = 1;
            } else {
                pv->hdr_saved_fmt = (int32_t)cur;
                target = (int32_t)k_fmt_hdr;
            }
        } else if (pv->hdr_saved_fmt < 1 || pv->hdr_saved_fmt == (int32_t)cur) {
            pv->f_en_hdr = 0;
            pv->hdr_saved_fmt = -1;
        } else {
            target = pv->hdr_saved_fmt;
        }
        if (target >= 0) {
            VZ_LOGD("[%s]fmt auto change: %d->%d\n", (int)cur, (int)target);
            if (!send_format(row->dev, (uint32_t)target))
                VZ_LOGE("[%s]set to fmt %d failed\n", (int)target);
            pv->f_en_hdr = value != 0;
            if (value == 0)
                pv->hdr_saved_fmt = -1;
        }
    }
    VZ_LOGD("[%s]intg%d: %d, hdr_en=%d\n", (int)which, (int)value, (int)pv->f_en_hdr);
}

bool imx_event_freq_change(vezor_drv_t *row, uint32_t f0, uint32_t f1)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv)
        return false;
    // Frequencies come from recordings and devices as they are: one whose
    // range has no 32-bit value (below 35 Hz) is refused, and the current
    // setting stays in force.
    if ((f0 != 0 && imx_unamb_range_mm(f0) == 0) || (f1 != 0 && imx_unamb_range_mm(f1) == 0)) {
        VZ_LOGE("[%s]MOD_FREQ [%u, %u] HZ refused: unambiguous range beyond 32 bits\n", f0, f1);
        return false;
    }
    if (f0 == pv->freq0 && f1 == pv->freq1) {
        if (pv->calib_mounted)
            return true;
        VZ_LOGD("[%s]MOD_FREQ [%d, %d] HZ: try loading calib data\n", (int)f0, (int)f1);
    } else {
        VZ_LOGD("[%s]MOD_FREQ change: [%d, %d] -> [%d, %d] HZ\n", (int)pv->freq0, (int)pv->freq1,
                (int)f0, (int)f1);
    }
    // Under the exclusive hold: a decode never sees the new frequencies with
    // the old ranges or tables.
    imx_calc_unmount_calib(row);
    pv->freq0 = f0;
    pv->freq1 = f1;
    pv->dual_freq = f1 != 0;
    if (f1 != 0)
        imx_calc_mount_calib_ex(row, 1);
    else
        imx_calc_mount_calib(row); // may choose freq0 when it is 0
    // Every path leaves every range current, the pair's too.
    pv->unamb_range = imx_unamb_range_mm(pv->freq0);
    pv->unamb_range0 = f1 != 0 ? imx_unamb_range_mm(pv->freq0) : 0;
    pv->unamb_range1 = imx_unamb_range_mm(pv->freq1);
    pv->f_en_pix_calib = pv->calib_mounted;
    return true;
}

void imx_on_update_mod_freq(vezor_drv_t *row, uint32_t f0, uint32_t f1, uint32_t)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv)
        return;
    if (f0 != 0 && !imx_event_freq_change(row, f0, f1))
        return; // refused: the presets stay with the frequency in force
    // The bilateral settings of mode 0xF0 were chosen by the user.
    if (pv->f_depth_filter_mode != 0xF0)
        apply_freq_presets(pv, f0);
}

void imx_on_update_roi(vezor_drv_t *row, const vezor_param_roi_t *roi_in)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv || !roi_in)
        return;
    vezor_param_roi_t roi;
    std::memcpy(&roi, roi_in, sizeof roi);
    // Extents that are reversed, or too wide for a working size, make no image.
    if (roi.erow < roi.srow || roi.ecol < roi.scol ||
        (roi.binning > 3 && ((uint32_t)roi.ecol + 1 - roi.scol > 0xFFFFu ||
                             (uint32_t)roi.erow + 1 - roi.srow > 0xFFFFu))) {
        VZ_LOGE("[%s] roi refused: rows %u..%u, cols %u..%u, binning=%u\n", (unsigned)roi.srow,
                (unsigned)roi.erow, (unsigned)roi.scol, (unsigned)roi.ecol, (unsigned)roi.binning);
        return;
    }
    // In binning modes 0-3 the frame is the whole sensor whatever the ROI's
    // extents, so its tables start at the sensor's first row and column;
    // only where the frame is the ROI does the ROI's start place them.
    const uint16_t srow = roi.binning > 3 ? roi.srow : 0;
    const uint16_t scol = roi.binning > 3 ? roi.scol : 0;
    const bool moved = srow != pv->roi_row || scol != pv->roi_col;
    uint32_t w, h;
    if (roi.binning > 3) {
        w = (uint32_t)roi.ecol + 1 - roi.scol;
        h = (uint32_t)roi.erow + 1 - roi.srow;
        VZ_LOGD("[%s] roi wrong mode: binning=%u\n", (unsigned)roi.binning);
    } else {
        w = 640u >> roi.binning;
        h = 480u >> roi.binning;
        vz_calib_len_param_t lp;
        std::memset(&lp, 0, sizeof lp);
        // Without lens values for this size no map is kept: a map of the
        // old size must not undistort images of the new one. Lens calls of
        // other threads may be reading the old map: it is swapped out.
        const bool have = imx_lens_param_get(row, &lp, (int32_t)w, (int32_t)h);
        vz_priv_len_map_set(row->dev, have ? &lp : nullptr);
        VZ_LOGT("[%s]cx:%f, cy:%f, fx:%f, fy:%f\n", lp.cx, lp.cy, lp.fx, lp.fy);
        VZ_LOGT("[%s]d0:%f, d1:%f, d2:%f, d3:%f ,d4:%f\n", lp.dcoef[0], lp.dcoef[1], lp.dcoef[2],
                lp.dcoef[3], lp.dcoef[4]);
        VZ_LOGD("[%s] roi updated: %ux%u @ (%u, %u), binning=%u\n", w, h, (unsigned)roi.scol,
                (unsigned)roi.srow, (unsigned)roi.binning);
    }
    // Lens map, working size, bilateral context and tables change under the
    // one exclusive hold of this call: no decode or other ROI change sees
    // them disagree.
    const bool resized = w != pv->work_w || h != pv->work_h;
    pv->work_w = (uint16_t)w;
    pv->work_h = (uint16_t)h;
    if (!resized && !moved)
        return;
    if (resized)
        _imx_filter_bpf_reload_parameter(row, true);
    // A window that moved needs its tables cut again, even at the same size.
    pv->roi_row = srow;
    pv->roi_col = scol;
    remount(row, pv);
    pv->f_en_pix_calib = pv->calib_mounted;
}

} // extern "C"
