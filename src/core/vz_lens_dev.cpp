// Lens functions of a device: lens file names, the lens parameters of the
// driver and of the device, the calibration switches, and lens calibration
// of decoded distance and gray images.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "algo/vz_lens.h"
#include "base/vz_conv.h"
#include "base/vz_log.h"
#include "vz_dev_priv.h"
#include "vz_drv_call.h"
#include "vz_frame.h"

namespace {

// Parameter ids of the device's distortion coefficients (beyond the
// enumeration): k1..k4, then k5.
constexpr int32_t k_param_lens_dcoef0 = 86;
// Id carrying the fifth distortion coefficient, sent alone in an item of its own.
constexpr int32_t k_param_lens_dcoef1 = 87;
// dcoef[5] and above are only checked and warned about in vezor_lens_param_set, never sent.
constexpr int k_dcoef_sent = 5; // coefficients the device keeps
// Value length written into each item, four floats' worth, whatever number of floats is copied.
constexpr uint8_t k_lens_item_len = 16;

// Builds one batch item: the whole item zeroed, the raw id copied into param_id, the length set to
// 16 bytes and n floats copied, so with n = 1 the last 12 bytes stay zero.
void set_item(vezor_param_item_t &it, int32_t id, const float *vals, int n)
{
    std::memset(&it, 0, sizeof it);
    std::memcpy(&it.param_id, &id, sizeof id); // ids beyond the enumeration
    it.param_val_len = k_lens_item_len;
    std::memcpy(it.param_val.raw, vals, (size_t)n * sizeof(float));
}

// The handle's undistortion map when it serves a w x h image, else null.
// Caller holds len_map_lock.
const vz_calib_len_map_t *usable_map(vezor_dev_priv_t *p, uint32_t w, uint32_t h)
{
    // A map serves only when it is initialised and exactly w x h; a 640x480 map is no use for a
    // 320x240 image.
    const vz_calib_len_map_t *m = &p->len_map;
    return m->initialised && m->w == w && m->h == h ? m : nullptr;
}

// Checks under a read lock that a map serves w x h; the map may still change before undistort
// runs, which then returns 0.
bool has_map(vezor_dev_priv_t *p, uint32_t w, uint32_t h)
{
    pthread_rwlock_rdlock(&p->len_map_lock);
    const bool ok = usable_map(p, w, h) != nullptr;
    pthread_rwlock_unlock(&p->len_map_lock);
    return ok;
}

// Undistorts a w x h image while holding the map, which a driver may
// replace from another thread (a ROI or frequency change); 0 when no map
// serves the size (any more) or the undistortion refused.
uint32_t undistort(vezor_dev_priv_t *p, bool is_f32, void *dst, int dst_len, const void *src,
                   uint32_t w, uint32_t h)
{
    // The read lock spans both the check and the undistortion, so the map checked is the map used.
    pthread_rwlock_rdlock(&p->len_map_lock);
    const vz_calib_len_map_t *map = usable_map(p, w, h);
    uint32_t done = 0;
    if (map)
        done = is_f32 ? vz_calib_len_undistort_f32(map, static_cast<float *>(dst), dst_len,
                                                   static_cast<const float *>(src), w, h, 0.0f)
                      : vz_calib_len_undistort_u16(map, static_cast<uint16_t *>(dst), dst_len,
                                                   static_cast<const uint16_t *>(src), w, h, 0);
    pthread_rwlock_unlock(&p->len_map_lock);
    return done;
}

} // namespace

// Writes <expath>lens_param[_<param_id>].<bin|txt> into buf with a terminator forced at the end; a
// null expath counts as empty, so expath "/tmp/", id 3 and bin give "/tmp/lens_param_3.bin".
char *vezor_lens_param_filename(vezor_dev_t *dev, char *buf, int size, bool bin, bool with_id)
{
    vz_dev_api_scope in(dev);
    vezor_dev_priv_t *p = in.priv();
    if (!p) {
        VZ_LOGE("[%s] Device handler Is NULL!\r\n");
        return nullptr;
    }
    // Null buf or a size below 2 gives null without a log line.
    if (!buf || size < 2)
        return nullptr;
    const char *prefix = dev->expath ? dev->expath : "";
    const char *ext = bin ? "bin" : "txt";
    if (with_id)
        std::snprintf(buf, (size_t)size - 1, "%slens_param_%u.%s", prefix, p->param_id, ext);
    else
        std::snprintf(buf, (size_t)size - 1, "%slens_param.%s", prefix, ext);
    buf[size - 1] = '\0';
    return buf;
}

// The third argument is ignored; the lens struct is always filled, with zeros when the driver has
// no parameters, and the driver's answer is the result.
bool vezor_lens_param_get(vezor_dev_t *dev, vezor_len_param_t *lens, uint8_t)
{
    vz_dev_api_scope in(dev);
    vezor_dev_priv_t *p = in.priv();
    if (!p || !lens) {
        VZ_LOGE("[%s] Device handler Is NULL!\r\n");
        return false;
    }
    vz_calib_len_param_t m;
    std::memset(&m, 0, sizeof m);
    // One load: the width and the height of the same frame.
    const uint32_t wh = p->last_wh.load();
    // last_wh holds the width in its high 16 bits and the height in the low 16: 640x480 is
    // 0x028001E0.
    bool ok = vz_drv_lens_param_get(p, &m, wh >> 16, wh & 0xFFFFu);
    std::memset(lens, 0, sizeof *lens);
    lens->cx = (float)m.cx;
    lens->cy = (float)m.cy;
    lens->fx = (float)m.fx;
    lens->fy = (float)m.fy;
    for (int i = 0; i < 16; i++)
        lens->dcoef[i] = (float)m.dcoef[i];
    lens->n_dcoef = (uint8_t)m.n_dcoef;
    return ok;
}

// Sends the lens as one batch of three items: cx, cy, fx, fy under PARAM_INFO_LENS, k1..k4 under
// id 86 and k5 under id 87; the batch call's result is returned.
bool vezor_lens_param_set(vezor_dev_t *dev, const vezor_len_param_t *lens)
{
    vz_dev_api_scope in(dev);
    if (!in.entered()) {
        VZ_LOGE("[%s] Device handler Is NULL!\r\n");
        return false;
    }
    if (!lens) {
        VZ_LOGE("[%s]no lens parameters\n");
        return false;
    }
    // Only the first non-zero coefficient from index 5 on is reported, once, and the call goes on.
    for (int i = k_dcoef_sent; i < 16; i++)
        if (lens->dcoef[i] != 0.0f) {
            VZ_LOGW("[%s]distortion coefficients from #%d on are not sent (#%d = %f)\n",
                    k_dcoef_sent, i, (double)lens->dcoef[i]);
            break;
        }
    const float intr[4] = {lens->cx, lens->cy, lens->fx, lens->fy};
    vezor_param_item_t items[3];
    set_item(items[0], PARAM_INFO_LENS, intr, 4);
    set_item(items[1], k_param_lens_dcoef0, lens->dcoef, 4);
    set_item(items[2], k_param_lens_dcoef1, lens->dcoef + 4, 1);
    return vezor_param_batch_set(dev, items, 3);
}

// A null cfg leaves both the switch word and lens_cfg untouched.
void vezor_lens_calib_config_set(vezor_dev_t *dev, const vezor_lens_calib_cfg_t *cfg)
{
    vz_dev_api_scope in(dev, __func__);
    vezor_dev_priv_t *p = in.priv();
    if (!p || !cfg)
        return;
    VZ_LOGD("[%s]lens calib cfg: 2d_en=%d, 3d_en=%d, d_is_z=%d\n", (int)cfg->en_2d_calib,
            (int)cfg->en_3d_calib, (int)cfg->en_dist_direct_z);
    // The frame path reads the switches in one load.
    p->lens_sw = (cfg->en_2d_calib ? VZ_LENS_SW_2D : 0u) | (cfg->en_3d_calib ? VZ_LENS_SW_3D : 0u) |
                 (cfg->en_dist_direct_z ? VZ_LENS_SW_Z : 0u);
    // lens_cfg keeps the same three flags for vezor_lens_calib_config_get, stored after lens_sw
    // and one field at a time.
    __atomic_store_n(&p->lens_cfg.en_2d_calib, cfg->en_2d_calib, __ATOMIC_RELAXED);
    __atomic_store_n(&p->lens_cfg.en_3d_calib, cfg->en_3d_calib, __ATOMIC_RELAXED);
    __atomic_store_n(&p->lens_cfg.en_dist_direct_z, cfg->en_dist_direct_z, __ATOMIC_RELAXED);
}

// Returns a pointer into the handle, not a copy, so the caller sees later changes; null when the
// handle cannot be entered.
vezor_lens_calib_cfg_t *vezor_lens_calib_config_get(vezor_dev_t *dev)
{
    vz_dev_api_scope in(dev, __func__);
    vezor_dev_priv_t *p = in.priv();
    return p ? &p->lens_cfg : nullptr;
}

// dist_mode 0 undistorts the image as it is; 1 and 2 first turn the distance into one value per
// pixel through _vezor_frame_get_pcl_ex with z_only set (2 passing dist_is_z), then undistort that
// when the 2D switch is on; lengths count elements, not bytes.
bool vezor_lens_calib_apply(vezor_dev_t *dev, void *dst, int dst_len, const void *src,
                            int src_len, uint8_t is_f32, int dist_mode,
                            const vezor_frame_info_t *info, const vezor_len_param_t *lens)
{
    vz_dev_api_scope in(dev);
    vezor_dev_priv_t *p = in.priv();
    if (!p || !dst || !src || !info || dist_mode < 0 || dist_mode > 2 || info->width < 1 ||
        info->height < 1) {
        VZ_LOGE("[%s]lens_calib_apply argument error\n");
        return false;
    }
    const uint64_t n = (uint64_t)info->width * info->height;
    // Both buffers must hold w x h elements; a 4x3 image needs dst_len and src_len of at least 12.
    if (dst_len < 0 || src_len < 0 || n > (uint64_t)dst_len || n > (uint64_t)src_len) {
        VZ_LOGE("[%s]lens_calib_apply dst_len or src_len too small: dst_len=%d, src_len=%d\n",
                dst_len, src_len);
        return false;
    }
    const uint32_t w = info->width, h = info->height;
    const uint32_t sw = p->lens_sw.load();
    const bool en_2d = (sw & VZ_LENS_SW_2D) != 0;
    // Refused before anything is written: the caller's image stays as it was.
    if (en_2d && !has_map(p, w, h)) {
        VZ_LOGE("[%s]no undistortion map for %ux%u\n", (unsigned)w, (unsigned)h);
        return false;
    }
    const size_t elem = is_f32 ? sizeof(float) : sizeof(uint16_t);

    // With 2D off the image is copied as is; memmove allows dst and src to overlap, and dst == src
    // needs no copy.
    if (dist_mode == 0) {
        if (!en_2d) {
            if (dst != src)
                std::memmove(dst, src, (size_t)n * elem);
            return true;
        }
        const uint32_t done = undistort(p, is_f32, dst, dst_len, src, w, h);
        if (!done)
            VZ_LOGE("[%s]undistortion of %ux%u refused\n", (unsigned)w, (unsigned)h);
        return done != 0;
    }

    // Depth along the optical axis: floats straight into the destination,
    // millimetres through a work array of metres.
    const bool is_z = dist_mode == 2;
    // For floats dst itself receives the values, so dst_len is checked there against w x h floats.
    if (is_f32) {
        if (!_vezor_frame_get_pcl_ex(dev, static_cast<float *>(dst), dst_len, src, true, nullptr,
                                     true, is_z, (int)w, (int)h, lens))
            return false;
    } else {
        std::vector<float> work;
        try {
            work.resize((size_t)n);
        } catch (const std::bad_alloc &) {
            VZ_LOGE("[%s]malloc failed\n");
            return false;
        }
        if (!_vezor_frame_get_pcl_ex(dev, work.data(), (int)n, src, false, nullptr, true, is_z,
                                     (int)w, (int)h, lens))
            return false;
        vz_conv_f32_u16(static_cast<uint16_t *>(dst), work.data(), (int)n, 1000.0f);
    }
    if (!en_2d)
        return true;
    // Undistorts in place, dst as both source and destination; when this is refused, dst already
    // holds the values from the step above, not yet undistorted.
    const uint32_t done = undistort(p, is_f32, dst, dst_len, dst, w, h);
    if (!done)
        VZ_LOGE("[%s]undistortion of %ux%u refused\n", (unsigned)w, (unsigned)h);
    return done != 0;
}

// Distance in floats; mode 2 when the direct-z switch is on, else 1.
bool vezor_lens_calib_apply_dist_f32(vezor_dev_t *dev, float *dst, int dst_len, const float *src,
                                     int src_len, const vezor_frame_info_t *info,
                                     const vezor_len_param_t *lens)
{
    vz_dev_api_scope in(dev);
    vezor_dev_priv_t *p = in.priv();
    return p && vezor_lens_calib_apply(dev, dst, dst_len, src, src_len, 1,
                                       (p->lens_sw.load() & VZ_LENS_SW_Z) ? 2 : 1, info, lens);
}

// Same as the float version for 16-bit distance, which goes through the work array in
// vezor_lens_calib_apply.
bool vezor_lens_calib_apply_dist_u16(vezor_dev_t *dev, uint16_t *dst, int dst_len,
                                     const uint16_t *src, int src_len,
                                     const vezor_frame_info_t *info,
                                     const vezor_len_param_t *lens)
{
    vz_dev_api_scope in(dev);
    vezor_dev_priv_t *p = in.priv();
    return p && vezor_lens_calib_apply(dev, dst, dst_len, src, src_len, 0,
                                       (p->lens_sw.load() & VZ_LENS_SW_Z) ? 2 : 1, info, lens);
}

// Gray images take mode 0: no point step, only undistortion or a copy.
bool vezor_lens_calib_apply_gray_f32(vezor_dev_t *dev, float *dst, int dst_len, const float *src,
                                     int src_len, const vezor_frame_info_t *info,
                                     const vezor_len_param_t *lens)
{
    vz_dev_api_scope in(dev);
    return in.entered() &&
           vezor_lens_calib_apply(dev, dst, dst_len, src, src_len, 1, 0, info, lens);
}

// The 16-bit gray image, also mode 0.
bool vezor_lens_calib_apply_gray_u16(vezor_dev_t *dev, uint16_t *dst, int dst_len,
                                     const uint16_t *src, int src_len,
                                     const vezor_frame_info_t *info,
                                     const vezor_len_param_t *lens)
{
    vz_dev_api_scope in(dev);
    return in.entered() &&
           vezor_lens_calib_apply(dev, dst, dst_len, src, src_len, 0, 0, info, lens);
}
