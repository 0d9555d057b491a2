// Parameter and register batches. An accepted parameter change is passed on
// to the chip driver, mirrored in the handle and written into a running
// recording.
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_cap_rec.h"
#include "vz_dev_priv.h"
#include "vz_drv_call.h"
#include "vz_param_follow.h"

namespace {

// On the wire a set of id 171 goes out as 18.
constexpr uint8_t k_wire_alias = 171;
constexpr uint8_t k_wire_alias_sent = 18;

// The replay stream is looked at under the recording mutex only: the frame
// path creates it on another caller's thread.
void rec_prop(vezor_dev_priv_t *p, const char *name, const void *val, uint32_t size)
{
    if (!p->sync_ready)
        return;
    pthread_mutex_lock(&p->rec_mutex);
    vz_rec_prop_gen(p, name, val, size);
    pthread_mutex_unlock(&p->rec_mutex);
}

// With 'unless_manual' the value is left out while the caller saves frames
// by hand (the switch is read under the same mutex).
void rec_prop_i64(vezor_dev_priv_t *p, const char *name, int64_t v, bool unless_manual = false)
{
    if (!p->sync_ready)
        return;
    pthread_mutex_lock(&p->rec_mutex);
    if (!unless_manual || p->cap_cfg.en_save_manually != 1)
        vz_rec_prop_int(p, name, v);
    pthread_mutex_unlock(&p->rec_mutex);
}

// The caller's id as the int it is in C: callers also send ids beyond the
// enumeration (171), which C++ may not load as the enum type.
int32_t raw_id(const vezor_param_item_t &it)
{
    int32_t id;
    std::memcpy(&id, &it.param_id, sizeof id);
    return id;
}

// The integration time an item carries: an 8-byte answer (capture start,
// frame meta data) holds it as its first u32, the caller's item as 16 bits.
uint32_t intg_of(const vezor_param_item_t &it, vz_param_src src)
{
    if (src != vz_param_src::caller && it.param_val_len == k_intg_pair_len)
        return vz_rd_u32le(&it.param_val.raw[0]);
    return it.param_val.intg.intg_us;
}

// A new integration time reaches a running recording from the caller's set,
// and from frame meta data unless the caller saves frames by hand.
void rec_intg(vezor_dev_priv_t *p, const char *name, int64_t v, vz_param_src src)
{
    if (src != vz_param_src::cap_start)
        rec_prop_i64(p, name, v, src == vz_param_src::frame_meta);
}

} // namespace

void vz_param_accept(vezor_dev_priv_t *p, const vezor_param_item_t &it, vz_param_src src)
{
    // The driver hears of changes once its init succeeded: null before.
    vezor_dev_priv_t *drv = p->drv_ready ? p : nullptr;
    const vezor_param_val_u &v = it.param_val;
    switch (raw_id(it)) {
    case PARAM_DEV_MODE:
        p->dev_mode = v.dev_mode;
        VZ_LOGN1("[%s]Set DEV_MOD: %d\n", (int)v.dev_mode);
        break;
    case PARAM_DEV_CAPTURE_CFG:
        p->trig_cap = (uint8_t)v.cap_cfg.mode;
        VZ_LOGN1("[%s]Set DEV_CAP_MOD: %d %d\n", (int)v.cap_cfg.mode, (int)v.cap_cfg.frames_per_trig);
        break;
    case PARAM_FRAME_RATE:
        VZ_LOGN1("[%s]Set FPS:%d\n", (int)v.frame_rate.fps);
        if (v.frame_rate.fps == 0)
            break; // sent, but a rate of 0 is no rate to keep
        p->fps = v.frame_rate.fps;
        vz_drv_on_update_fps(drv, p->fps);
        rec_prop_i64(p, "VZ_FRAME_FPS", p->fps);
        break;
    case PARAM_INTG_TIME:
        p->intg_us = intg_of(it, src);
        // The caller's set names the time that changed; the device's own
        // reports say whether HDR is on.
        vz_drv_on_update_intg_time(drv, p->intg_us,
                                   src == vz_param_src::caller ? 0 : (p->hdr_intg_us ? 1 : 0));
        rec_intg(p, "VZ_CONF_INTG1_US", p->intg_us, src);
        if (src == vz_param_src::caller)
            VZ_LOGN1("[%s]Set INTG1: %d\n", (int)p->intg_us);
        break;
    case PARAM_HDR_INTG_TIME:
        p->hdr_intg_us = v.intg_hdr.intg_3dhdr;
        vz_drv_on_update_intg_time(drv, p->hdr_intg_us, 1);
        rec_intg(p, "VZ_CONF_INTG2_US", p->hdr_intg_us, src);
        VZ_LOGN1("[%s]Set INTG2: %d\n", (int)p->hdr_intg_us);
        break;
    case PARAM_FRAME_FORMAT:
        p->frame_fmt = v.frame_format.format;
        vz_drv_on_update_frame_format(drv, p->frame_fmt);
        rec_prop_i64(p, "VZ_FRAME_FMT", p->frame_fmt);
        VZ_LOGN1("[%s]Set FRM_FMT: %d\n", (int)p->frame_fmt);
        break;
    case PARAM_MOD_FREQ:
        p->mod_freq = p->dual_freq[0] = v.mod_freq;
        vz_drv_on_update_mod_freq(drv, v.mod_freq, 0);
        rec_prop_i64(p, "VZ_FRAME_MOD_FREQ", v.mod_freq);
        VZ_LOGN1("[%s]Set MOD_FREQ: %d\n", (int)v.mod_freq);
        break;
    case PARAM_AMBIENT_LIGHT_COEFF:
        vz_drv_on_update_ambient_light_coeff(drv, v.ambient_light_coeff);
        break;
    case PARAM_DUAL_MOD_FREQ:
        if (vz_drv_has_mod_freq(drv)) {
            p->dual_freq[0] = v.dual_freq.mod_freq0;
            p->dual_freq[1] = v.dual_freq.mod_freq1;
            vz_drv_on_update_mod_freq(drv, v.dual_freq.mod_freq0, v.dual_freq.mod_freq1);
            rec_prop_i64(p, "VZ_FRAME_MOD_FREQ", v.dual_freq.mod_freq0);
            rec_prop_i64(p, "VZ_FRAME_MOD_FREQ1", v.dual_freq.mod_freq1);
        }
        VZ_LOGN1("[%s]Set DUAL-FREQ: %u, %u\n", (unsigned)v.dual_freq.mod_freq0,
                 (unsigned)v.dual_freq.mod_freq1);
        break;
    case PARAM_ROI: {
        vezor_param_roi_t roi;
        std::memcpy(&roi, &v.roi, sizeof roi);
        vz_drv_on_update_roi(drv, &roi);
        rec_prop(p, "VZ_FRAME_ROI_INFO", &roi, sizeof roi);
        VZ_LOGN1("[%s]Set ROI: TL @ [%u, %u], BR @ [%u, %u], bin=%d\n", (unsigned)roi.scol,
                 (unsigned)roi.srow, (unsigned)roi.ecol, (unsigned)roi.erow, (int)roi.binning);
        break;
    }
    default:
        break;
    }
}

namespace {

bool _vezor_param_batch_set(vezor_dev_priv_t *p, const vezor_param_item_t *items, int cnt)
{
    vezor_ll_param_item_t *ll =
        static_cast<vezor_ll_param_item_t *>(std::calloc(cnt > 0 ? (size_t)cnt : 1, sizeof *ll));
    if (!ll)
        return false;
    for (int i = 0; i < cnt; i++) {
        uint8_t id = (uint8_t)raw_id(items[i]);
        ll[i].param_id = id == k_wire_alias ? k_wire_alias_sent : id;
        ll[i].param_val_len = items[i].param_val_len;
        std::memcpy(&ll[i].param_val, &items[i].param_val, sizeof ll[i].param_val);
    }
    VZ_LOGT("[%s]set %d param\n", cnt);
    bool ok = vezor_ll_param_set(&p->ll, ll, cnt);
    std::free(ll);
    if (ok)
        for (int i = 0; i < cnt; i++)
            vz_param_accept(p, items[i], vz_param_src::caller);
    return ok;
}

} // namespace

bool vezor_param_batch_set(vezor_dev_t *dev, const vezor_param_item_t *items, int cnt)
{
    vz_dev_api_scope in(dev);
    if (!in.entered()) {
        VZ_LOGE("[%s] Device handler Is NULL!\r\n");
        return false;
    }
    if (cnt < 0 || (cnt > 0 && !items)) {
        VZ_LOGE("[%s]wrong parameters: items=%p, cnt=%d\n", static_cast<const void *>(items), cnt);
        return false;
    }
    return _vezor_param_batch_set(in.priv(), items, cnt);
}

bool _vezor_param_batch_get(vezor_dev_t *dev, vezor_param_item_t *items, int cnt)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    if (!p || cnt < 0 || (cnt > 0 && !items))
        return false;
    vezor_ll_param_item_t *ll =
        static_cast<vezor_ll_param_item_t *>(std::calloc(cnt > 0 ? (size_t)cnt : 1, sizeof *ll));
    if (!ll)
        return false;
    for (int i = 0; i < cnt; i++) {
        ll[i].param_id = (uint8_t)raw_id(items[i]);
        ll[i].param_val_len = items[i].param_val_len;
    }
    VZ_LOGT("[%s]get %d param\n", cnt);
    bool ok = vezor_ll_param_get(&p->ll, ll, cnt);
    if (ok) {
        for (int i = 0; i < cnt; i++) {
            items[i].param_val_len = ll[i].param_val_len;
            std::memcpy(&items[i].param_val, &ll[i].param_val, sizeof items[i].param_val);
        }
    }
    std::free(ll);
    return ok;
}

bool vezor_param_batch_get(vezor_dev_t *dev, vezor_param_item_t *items, int cnt)
{
    vz_dev_api_scope in(dev);
    if (!in.entered()) {
        VZ_LOGE("[%s] Device handler Is NULL!\r\n");
        return false;
    }
    return _vezor_param_batch_get(dev, items, cnt);
}

bool vezor_reg_batch_write(vezor_dev_t *dev, vezor_dev_reg_e target, uint32_t base,
                           const uint32_t *vals, uint16_t cnt)
{
    VZ_LOGT("[%s]target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", (int)target, (int)base, (int)cnt,
            static_cast<const void *>(vals));
    vz_dev_api_scope in(dev);
    if (!in.entered()) {
        VZ_LOGE("[%s] Device handler Is NULL!\r\n");
        return false;
    }
    if (cnt > 0 && !vals) {
        VZ_LOGE("[%s]wrong parameters: no values for %d registers\n", (int)cnt);
        return false;
    }
    return vezor_ll_reg_write(&in.priv()->ll, (uint8_t)target, base, vals, cnt);
}

bool vezor_reg_batch_read(vezor_dev_t *dev, vezor_dev_reg_e target, uint32_t base, uint32_t *vals,
                          uint16_t cnt)
{
    VZ_LOGT("[%s]target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", (int)target, (int)base, (int)cnt,
            static_cast<void *>(vals));
    vz_dev_api_scope in(dev);
    if (!in.entered()) {
        VZ_LOGE("[%s] Device handler Is NULL!\r\n");
        return false;
    }
    if (cnt > 0 && !vals) {
        VZ_LOGE("[%s]wrong parameters: no room for %d registers\n", (int)cnt);
        return false;
    }
    return vezor_ll_reg_read(&in.priv()->ll, (uint8_t)target, base, vals, cnt);
}
