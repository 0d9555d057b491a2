// EPC calibration at open and on frequency changes: the local parameter
// file checked against the device's, fetched from the device when missing
// or stale, and the modulation frequency decided against what it holds.
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "calib/vz_param.h"
#include "core/vz_priv.h"
#include "vz_drv_sync.h"
#include "vz_epc.h"

namespace {

// The frequency a device without calibration and without a frequency of
// its own runs at.
constexpr uint32_t k_default_freq = 12000000;

bool param_get(vezor_dev_t *dev, vezor_dev_param_e id, vezor_param_item_t *it)
{
    *it = vz_drv_param_item(id, sizeof it->param_val);
    return vezor_param_batch_get(dev, it, 1);
}

bool set_mod_freq(vezor_dev_t *dev, uint32_t f)
{
    vezor_param_item_t it = vz_drv_param_item(PARAM_MOD_FREQ, sizeof it.param_val.mod_freq);
    it.param_val.mod_freq = f;
    if (vezor_param_batch_set(dev, &it, 1))
        return true;
    VZ_LOGE("[%s]set MOD_FREQ %u failed\n", (unsigned)f);
    return false;
}

bool file_opens(const char *name)
{
    vezor_param_file_t *pf =
        static_cast<vezor_param_file_t *>(vz_xcalloc(1, sizeof *pf, "epc_calib_load", -3));
    const bool ok = vezor_param_open_file(pf, name);
    vezor_param_close(pf);
    std::free(pf);
    return ok;
}

// The local file opens and verifies, and the device holds no newer one.
bool local_file_ok(vezor_dev_t *dev, const char *name)
{
    vezor_param_file_t *pf =
        static_cast<vezor_param_file_t *>(vz_xcalloc(1, sizeof *pf, "epc_calib_load", -3));
    bool ok = vezor_param_open_file(pf, name);
    if (ok) {
        vezor_param_item_t it;
        if (!param_get(dev, PARAM_INFO_CALIB, &it)) {
            VZ_LOGE("[%s] get PARAM_INFO_CALIB failed!\n");
            ok = false;
        } else if (it.param_val.cinfo.valid == 0) {
            VZ_LOGD("[%s] No valid calib data on dev, use local cache!\n");
        } else if (it.param_val.cinfo.timestamp > pf->hdr.ts) {
            VZ_LOGD("[%s]local param (ts=%u) is not up-to-date (dev ts=%u)\n",
                    (unsigned)pf->hdr.ts, (unsigned)it.param_val.cinfo.timestamp);
            ok = false;
        }
    }
    vezor_param_close(pf);
    std::free(pf);
    return ok;
}

// Frequency choice with a usable file: the device's when calibrated, else
// the file's first.
void decide_with_file(vezor_drv_t *drv, epc_priv_t *p, bool got, uint32_t dev_f)
{
    if (got) {
        VZ_LOGD("[%s] adapting to device MOD_FREQ : [%u, %u] HZ\n", (unsigned)dev_f, 0u);
        epc_event_freq_change(drv, dev_f, 0);
    } else {
        VZ_LOGE("[%s] get mod freq failed\n");
    }
    if (got && p->calib_mounted)
        return;
    epc_event_freq_change(drv, 0, 0);
    if (p->calib_mounted && p->mod_freq) {
        VZ_LOGD("[%s]set device freq to calibrated freq: [%u, %u]\n", (unsigned)p->mod_freq, 0u);
        set_mod_freq(drv->dev, p->mod_freq);
    }
}

void decide_without_file(vezor_drv_t *drv, bool got, uint32_t dev_f)
{
    const uint32_t f = got ? dev_f : k_default_freq;
    VZ_LOGD("[%s]calib not valid: set freq to %u\n", (unsigned)f);
    epc_event_freq_change(drv, f, 0);
    if (!got)
        set_mod_freq(drv->dev, k_default_freq);
}

// Nothing mounted and no frequency decided: range 0 would turn every
// distance into 0. The device's own frequency (or the default) keeps the
// decode going, uncalibrated.
void keep_a_range(vezor_drv_t *drv, epc_priv_t *p, bool got, uint32_t dev_f)
{
    if (p->mod_freq != 0)
        return;
    const bool have_dev = got && dev_f != 0;
    uint32_t f = have_dev ? dev_f : k_default_freq;
    VZ_LOGW("[%s]no calibration mounted and no frequency: decoding uncalibrated at %u Hz\n",
            (unsigned)f);
    epc_event_freq_change(drv, f, 0);
    if (p->mod_freq == 0 && f != k_default_freq) {
        // The device's frequency was refused (no range fits it).
        f = k_default_freq;
        VZ_LOGW("[%s]decoding uncalibrated at %u Hz instead\n", (unsigned)f);
        epc_event_freq_change(drv, f, 0);
    }
    if (!have_dev || f != dev_f)
        set_mod_freq(drv->dev, f);
}

// Unambiguous range (mm) of a modulation frequency: half the speed of
// light as a single-precision constant over f, truncated. Below 35 Hz it
// does not fit 32 bits: false.
bool range_of(uint32_t f, uint32_t *range)
{
    const float r = 149896216576.0f / (float)f;
    if (!(r < 4294967296.0f))
        return false;
    *range = (uint32_t)r;
    return true;
}

// The file name in the state, built whole; false when there is none.
bool make_param_name(vezor_drv_t *drv, epc_priv_t *p)
{
    p->param_fname[0] = '\0';
    if (!vz_priv_get_param_absolute_name(drv->dev, p->param_fname, sizeof p->param_fname)) {
        VZ_LOGE("[%s]cannot get param name!\n");
        return false;
    }
    // The name is cut at room - 2 characters: one that reaches it may have
    // lost its end and would name another file.
    if (std::strlen(p->param_fname) >= sizeof p->param_fname - 2) {
        VZ_LOGE("[%s]param name longer than %d characters: %s\n",
                (int)sizeof p->param_fname - 3, p->param_fname);
        p->param_fname[0] = '\0';
        return false;
    }
    return true;
}

} // namespace

extern "C" {

int epc_calib_load(vezor_drv_t *drv, uint32_t, uint32_t, uint32_t)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return -1;
    const bool named = make_param_name(drv, p);
    p->param_file_ok = 0;
    if (named) {
        VZ_LOGD("[%s]param_name:%s\n", p->param_fname);
        p->param_file_ok = local_file_ok(drv->dev, p->param_fname);
        if (!p->param_file_ok) {
            VZ_LOGD("[%s]---- Try to load calib data from device ... \n");
            if (vezor_param_load_from_dev(drv->dev)) {
                VZ_LOGD("[%s]---- Load calibration data from device OK\n");
                p->param_file_ok = file_opens(p->param_fname);
            } else {
                VZ_LOGD("[%s]---- Load calibration data from device failed\n");
            }
        }
    }

    VZ_LOGD("[%s]---- Decide mod-freq begin... \n");
    vezor_param_item_t it;
    const bool got = param_get(drv->dev, PARAM_MOD_FREQ, &it);
    const uint32_t dev_f = got ? it.param_val.mod_freq : 0;
    if (p->param_file_ok)
        decide_with_file(drv, p, got, dev_f);
    else
        decide_without_file(drv, got, dev_f);
    keep_a_range(drv, p, got, dev_f);
    VZ_LOGD("[%s]---- Decide mod-freq end... \n");
    return named ? 0 : -1;
}

void epc_event_freq_change(vezor_drv_t *drv, uint32_t f0, uint32_t f1)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return;
    if (f1 != 0) {
        VZ_LOGE("[%s]MOD_FREQ [%d, %d] HZ not support\n", (int)f0, (int)f1);
        return;
    }
    uint32_t range = 0;
    if (f0 && !range_of(f0, &range)) {
        VZ_LOGE("[%s]MOD_FREQ %u HZ refused: its range of %.0f mm does not fit\n", (unsigned)f0,
                (double)(149896216576.0f / (float)f0));
        return;
    }
    // Frequency, calibration and range change in one step under the
    // exclusive hold: a decode uses all of them from before or all from
    // after.
    if (f0 == p->mod_freq && p->calib_mounted)
        return;
    if (f0)
        VZ_LOGD("[%s]MOD_FREQ change: [%d, %d] -> [%d, %d] HZ\n", (int)p->mod_freq, 0, (int)f0,
                0);
    else
        VZ_LOGD("[%s]MOD_FREQ [%d, %d] HZ: try loading calib data\n", 0, 0);
    epc_calc_unmount_clib(drv);
    p->mod_freq = f0;
    epc_calc_mount_calib(drv);
    // With f0 = 0 the mount adopted the calibration's frequency, from the
    // file: its range must fit as well.
    if (p->mod_freq && !range_of(p->mod_freq, &range)) {
        VZ_LOGE("[%s]calibrated MOD_FREQ %u HZ refused: its range does not fit\n",
                (unsigned)p->mod_freq);
        epc_calc_unmount_clib(drv);
        calib_drnu_result_init(&p->calib);
        p->mod_freq = 0;
    }
    p->range_mm = p->mod_freq ? range : 0;
    epc_lens_map_rebuild(drv);
}

} // extern "C"
