// Decoded images of a raw frame: the chip driver's frame_decode behind
// argument and size checks, the float forms, and the copy of decoded
// distance and gray images into the recording.
#include <cstring>

#include "base/vz_log.h"
#include "vz_cap_rec.h"
#include "vz_dev_priv.h"
#include "vz_drv_call.h"
#include "vz_frame.h"

namespace {

// Checks shared by the public getters: -1 for a device that is not open, 0
// with an ERROR line (naming the public function) for a destination that
// cannot hold the frame fi, 1 to go on.
int check_dst(vezor_dev_priv_t *p, const void *dst, int dst_len, const vezor_frame_info_t *fi,
              const char *name)
{
    if (!p) {
        vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]device is not open\n", name);
        return -1;
    }
    const uint64_t n = (uint64_t)fi->width * fi->height;
    if (!dst || dst_len < 0 || n > (uint64_t)dst_len) {
        vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]wrong dst_len: %d (wxh=%dx%d)\n", name, dst_len,
               (int)fi->width, (int)fi->height);
        return 0;
    }
    return 1;
}

// Without information of its own a getter takes a copy of the last
// delivered frame's, so that its check and its decode see the same frame
// while the waiting caller's thread delivers the next one.
const vezor_frame_info_t *info_or_current(vezor_dev_priv_t *p, const vezor_frame_info_t *info,
                                          vezor_frame_info_t *copy)
{
    if (info || !p)
        return info;
    *copy = vz_cur_info_get(p);
    return copy;
}

int get_u16(vezor_dev_t *dev, uint16_t *dst, int dst_len, uint32_t mode, const uint8_t *raw,
            int raw_len, const vezor_frame_info_t *info, const char *name)
{
    vz_dev_api_scope in(dev);
    vezor_frame_info_t cur;
    info = info_or_current(in.priv(), info, &cur);
    int rc = check_dst(in.priv(), dst, dst_len, info, name);
    if (rc <= 0)
        return rc;
    return _vezor_frame_get_u16(dev, dst, dst_len, mode, raw, raw_len, info);
}

// The float forms decode into the upper half of the caller's array and
// convert forward from its start: value i is read before anything at or
// beyond its bytes is written. Byte access keeps the compiler from assuming
// the two views of the array never meet.
int get_f32(vezor_dev_t *dev, float *dst, int dst_len, uint32_t mode, float scale,
            const uint8_t *raw, int raw_len, const vezor_frame_info_t *info, const char *name)
{
    vz_dev_api_scope in(dev);
    vezor_frame_info_t cur;
    info = info_or_current(in.priv(), info, &cur);
    int rc = check_dst(in.priv(), dst, dst_len, info, name);
    if (rc <= 0)
        return rc;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(dst);
    const size_t half = (size_t)(dst_len / 2) * sizeof(float);
    int n = _vezor_frame_get_u16(dev, reinterpret_cast<uint16_t *>(bytes + half), dst_len, mode,
                                 raw, raw_len, info);
    for (int i = 0; i < n; i++) {
        uint16_t v;
        std::memcpy(&v, bytes + half + (size_t)i * 2, sizeof v);
        const float f = static_cast<float>(v) * scale;
        std::memcpy(bytes + (size_t)i * sizeof(float), &f, sizeof f);
    }
    return n;
}

} // namespace

int _vezor_frame_get_u16(vezor_dev_t *dev, uint16_t *dst, int len, uint32_t mode,
                         const uint8_t *raw, int raw_len, const vezor_frame_info_t *info)
{
    vezor_dev_priv_t *p = vz_dev_priv_open(dev);
    if (!p || !dst || !raw || len < 0 || raw_len < 0) {
        vz_dev_note_closing(vz_dev_priv(dev));
        VZ_LOGD("[%s]Wrong params\n");
        return 0;
    }
    vezor_frame_info_t cur;
    const vezor_frame_info_t *fi = info_or_current(p, info, &cur);
    if (fi->frame_size > (uint32_t)raw_len) {
        VZ_LOGE("[%s]raw frame length too small: datalen=%d, frlen=%d\n", raw_len,
                (int)fi->frame_size);
        return 0;
    }
    const uint32_t dst_bytes = (uint32_t)len * 2;
    int got = vz_drv_frame_decode(p, dst, dst_bytes, mode, raw, (uint32_t)raw_len, fi);
    if (got < 0) {
        VZ_LOGE("[%s]raw frame (%u x %u, fmt=0x%x) decode to %d failed: %d\n", (unsigned)fi->width,
                (unsigned)fi->height, (unsigned)fi->frame_format, (int)mode, got);
        return 0;
    }
    if (got == 0)
        return 0;
    if ((uint32_t)got > dst_bytes) { // a driver may not claim more than it was given
        VZ_LOGE("[%s]driver wrote %d bytes into %u\n", got, (unsigned)dst_bytes);
        return 0;
    }
    // Millimetre distances and gray values are what the depth and IR streams
    // carry; raw distances are not recorded.
    if (mode == VZ_FRAME_FMT_DISTANCE || mode == VZ_FRAME_FMT_GRAY) {
        pthread_mutex_lock(&p->rec_mutex);
        if (vz_rec_save_decoded(p, mode == VZ_FRAME_FMT_GRAY, dst, (uint32_t)got) != 0)
            vz_rec_end_on_failure(p);
        pthread_mutex_unlock(&p->rec_mutex);
    }
    return got / 2;
}

int vezor_frame_get_dist_raw(vezor_dev_t *dev, uint16_t *dst, int dst_len, const uint8_t *raw,
                             int raw_len, const vezor_frame_info_t *info)
{
    return get_u16(dev, dst, dst_len, VZ_FRAME_FMT_RAW_DIST, raw, raw_len, info, __func__);
}

int vezor_frame_get_dist_u16(vezor_dev_t *dev, uint16_t *dst, int dst_len, const uint8_t *raw,
                             int raw_len, const vezor_frame_info_t *info)
{
    return get_u16(dev, dst, dst_len, VZ_FRAME_FMT_DISTANCE, raw, raw_len, info, __func__);
}

int vezor_frame_get_gray_u16(vezor_dev_t *dev, uint16_t *dst, int dst_len, const uint8_t *raw,
                             int raw_len, const vezor_frame_info_t *info)
{
    return get_u16(dev, dst, dst_len, VZ_FRAME_FMT_GRAY, raw, raw_len, info, __func__);
}

int vezor_frame_get_dist_f32(vezor_dev_t *dev, float *dst, int dst_len, const uint8_t *raw,
                             int raw_len, const vezor_frame_info_t *info)
{
    return get_f32(dev, dst, dst_len, VZ_FRAME_FMT_DISTANCE, 0.001f, raw, raw_len, info, __func__);
}

int vezor_frame_get_gray_f32(vezor_dev_t *dev, float *dst, int dst_len, const uint8_t *raw,
                             int raw_len, const vezor_frame_info_t *info)
{
    return get_f32(dev, dst, dst_len, VZ_FRAME_FMT_GRAY, 1.0f, raw, raw_len, info, __func__);
}

int vezor_frame_get_distance(vezor_dev_t *dev, float *dst, int dst_len, const uint8_t *raw,
                             int raw_len, const vezor_frame_info_t *info)
{
    return get_f32(dev, dst, dst_len, VZ_FRAME_FMT_DISTANCE, 0.001f, raw, raw_len, info, __func__);
}

int vezor_frame_get_gray(vezor_dev_t *dev, float *dst, int dst_len, const uint8_t *raw,
                         int raw_len, const vezor_frame_info_t *info)
{
    return get_f32(dev, dst, dst_len, VZ_FRAME_FMT_GRAY, 1.0f, raw, raw_len, info, __func__);
}
