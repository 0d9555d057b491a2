// IMX570 calibration at device open: whether the local calibration file
// can be used (it verifies and is not older than the device's), fetching it
// from the device when not, and the choice of the modulation frequency the
// device then runs at, so that a calibration is mounted whenever one exists.
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "core/vz_priv.h"
#include "vz_drv_sync.h"
#include "vz_imx.h"

namespace {

constexpr uint32_t k_fallback_freq = 50000000;

bool get_item(vezor_dev_t *dev, vezor_dev_param_e id, vezor_param_val_u *out)
{
    // A transport that answers nothing (a replay) leaves the value zeroed.
    vezor_param_item_t it = vz_drv_param_item(id, sizeof it.param_val);
    if (!vezor_param_batch_get(dev, &it, 1))
        return false;
    *out = it.param_val;
    return true;
}

bool set_dual_freq(vezor_dev_t *dev, uint32_t f0, uint32_t f1)
{
    vezor_param_item_t it =
        vz_drv_param_item(PARAM_DUAL_MOD_FREQ, sizeof it.param_val.dual_freq);
    it.param_val.dual_freq.mod_freq0 = f0;
    it.param_val.dual_freq.mod_freq1 = f1;
    return vezor_param_batch_set(dev, &it, 1);
}

bool file_verifies(const char *name)
{
    vezor_param_file_t *pf = (vezor_param_file_t *)vz_xcalloc(1, sizeof *pf, "imx_calib_load", -3);
    const bool ok = vezor_param_open_file(pf, name);
    vezor_param_close(pf);
    std::free(pf);
    return ok;
}

// The local file: verified, its lens values taken when no lens file gave
// any, and compared with the device's calibration time stamp.
bool local_file_usable(vezor_drv_t *row, imx_priv_t *pv)
{
    vezor_dev_t *dev = row->dev;
    vezor_param_file_t *pf = (vezor_param_file_t *)vz_xcalloc(1, sizeof *pf, "imx_calib_load", -3);
    bool valid = vezor_param_open_file(pf, pv->param_name);
    pv->calib_file_valid = valid;
    if (valid) {
        const vezor_param_t &h = pf->hdr;
        if (!pv->lens_file_loaded && h.img_w == 640 && h.img_h == 480) {
            vz_calib_len_param_t d;
            imx_lens_take_calib_header(&h, &d);
            pv->own_lens = d;
            pv->own_lens_valid = 1;
            VZ_LOG_AS("imx_calib_load", LOG_LEVEL_TRACE, "TRC",
                      "[%s]Update lens param (fix area): %f %f %f %f,%f %f %f %f %f\n", d.cx, d.cy,
                      d.fx, d.fy, d.dcoef[0], d.dcoef[1], d.dcoef[2], d.dcoef[3], d.dcoef[4]);
            vz_priv_len_map_set(dev, &d);
        }
        vezor_param_val_u ci;
        if (!get_item(dev, PARAM_INFO_CALIB, &ci)) {
            VZ_LOG_AS("imx_calib_load", LOG_LEVEL_ERROR, "ERR",
                      "[%s] get PARAM_INFO_CALIB failed!\n");
            valid = false;
        } else if (!ci.cinfo.valid) {
            // Nothing on the device to compare with: the local file stands.
            VZ_LOG_AS("imx_calib_load", LOG_LEVEL_DEBUG, "DBG",
                      "[%s] No valid calib data on dev, use local cache!\n");
        } else if (ci.cinfo.timestamp > h.pkg_ts) {
            VZ_LOG_AS("imx_calib_load", LOG_LEVEL_DEBUG, "DBG",
                      "[%s]local param (ts=%u) is not up-to-date (dev ts=%u)\n", h.pkg_ts,
                      (unsigned)ci.cinfo.timestamp);
            valid = false;
        }
    }
    vezor_param_close(pf);
    std::free(pf);
    return valid;
}

} // namespace

extern "C" {

int imx_calib_load(vezor_drv_t *row, uint32_t, uint32_t, uint32_t)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv || !row->dev)
        return -1;
    vezor_dev_t *dev = row->dev;
    if (!vz_priv_get_param_absolute_name(dev, pv->param_name, sizeof pv->param_name)) {
        VZ_LOGE("[%s]cannot get param name!\n");
        return -1;
    }
    VZ_LOGD("[%s]param_name:%s\n", pv->param_name);

    bool valid = local_file_usable(row, pv);
    if (!valid) {
        VZ_LOGD("[%s]---- Try to load calib data from device ... \n");
        if (vezor_param_load_from_dev(dev)) {
            VZ_LOGD("[%s]---- Load calibration data from device OK\n");
            valid = file_verifies(pv->param_name);
            pv->calib_file_valid = valid;
        } else {
            VZ_LOGD("[%s]---- Load calibration data from device failed\n");
        }
    }

    VZ_LOGD("[%s]---- Decide mod-freq begin... \n");
    vezor_param_val_u v;
    const bool got = get_item(dev, PARAM_DUAL_MOD_FREQ, &v);
    const uint32_t f0 = got ? v.dual_freq.mod_freq0 : 0, f1 = got ? v.dual_freq.mod_freq1 : 0;
    if (valid) {
        bool done = false;
        if (got) {
            VZ_LOGD("[%s] adapting to device MOD_FREQ : [%u, %u] HZ\n", f0, f1);
            imx_event_freq_change(row, f0, f1);
            done = pv->calib_mounted;
        } else {
            VZ_LOGE("[%s] Get current dual mod freq failed\n");
        }
        if (!done) {
            imx_event_freq_change(row, 0, 0);
            if (pv->calib_mounted && pv->freq0 != 0) {
                VZ_LOGD("[%s]set device freq to first calibrated freq: %u\n", pv->freq0);
                set_dual_freq(dev, pv->freq0, 0);
            }
        }
    } else if (got) {
        const uint32_t g0 = f0 ? f0 : k_fallback_freq;
        VZ_LOGD("[%s]calib not valid: set freq to [%u, %u]\n", g0, f1);
        imx_event_freq_change(row, g0, f1);
    } else {
        VZ_LOGD("[%s]calib not valid: set freq to [%u, %u]\n", k_fallback_freq, 0u);
        imx_event_freq_change(row, k_fallback_freq, 0);
        set_dual_freq(dev, k_fallback_freq, 0);
    }
    VZ_LOGD("[%s]---- Decide mod-freq end... \n");
    return 0;
}

} // extern "C"
