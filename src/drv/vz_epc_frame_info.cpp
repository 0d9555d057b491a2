// EPC per-frame work outside the distance computation: the frame
// information (board temperatures filtered and checked, measured frame
// rate), the reset at capture stop, the gray frames the driver keeps as its
// ambient-light image, and the sub-frame rate boost of the "M3" model.
#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "calib/vz_math.h"
#include "core/vz_priv.h"
#include "vz_drv_time.h"
#include "vz_epc.h"

namespace {

// Seven-frame median of the board temperatures (not for recordings, whose
// temperatures were filtered when they were captured).
void filter_temps(epc_priv_t *p, int16_t *tcb, int16_t *tib)
{
    const int i = p->temp_hist_idx >= 0 && p->temp_hist_idx < 7 ? p->temp_hist_idx : 0;
    p->temp_cb_hist[i] = *tcb;
    p->temp_ib_hist[i] = *tib;
    p->temp_hist_idx = (int16_t)(i + 1);
    if (p->temp_hist_idx >= 7) {
        p->temp_hist_idx = 0;
        p->temp_hist_full = 1;
    }
    if (!p->temp_hist_full)
        return;
    const int16_t mcb = vz_math_get_median_i16(p->temp_cb_hist, 7);
    const int16_t mib = vz_math_get_median_i16(p->temp_ib_hist, 7);
    if (std::abs(mcb - *tcb) > 100) {
        VZ_LOGN2("[%s]cb temp jump: Tcb in hdr=%d, Tcb filterd=%d\n", *tcb, mcb);
        *tcb = mcb;
    }
    if (std::abs(mib - *tib) > 100) {
        VZ_LOGN2("[%s]ib temp jump: Tib in hdr=%d, Tib filterd=%d\n", *tib, mib);
        *tib = mib;
    }
}

// A camera-board reading is trusted when the illumination board reads
// plausibly next to it; a wrong illumination reading is replaced by the
// camera board minus 10 degrees.
void take_temps(epc_priv_t *p, int16_t tcb, int16_t tib)
{
    if (tib >= -300 && tib <= 900 && std::abs(tib - tcb) <= 600) {
        if (tcb < -400 || tcb > 1000)
            VZ_LOGW("[%s]wrong CB temp %d detected: distance value may be wrong \n", tcb);
        p->temp_cb = tcb;
        p->temp_ib = tib;
        return;
    }
    if (!(p->temp_ib == p->temp_cb - 100 && p->temp_ib != 0))
        VZ_LOGW("[%s]wrong IB temp %d detected: corrected to temp_cb - 10 (reported only once)\n",
                tib);
    p->temp_cb = tcb;
    // Ten degrees below the camera board, held at the coldest value the
    // field can carry rather than wrapped to a hot one.
    p->temp_ib = (int16_t)std::max(tcb - 100, (int)INT16_MIN);
}

void temp_monitor(epc_priv_t *p, uint16_t format)
{
    if (!p->f_en_temp_monitor || format == 171) {
        VZ_LOGT("[%s]Temp monitor not enable\n");
        return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    if ((uint32_t)tv.tv_sec - p->temp_log_sec <= 9)
        return;
    VZ_LOG_AS("_feature_temp_monitor", LOG_LEVEL_NOTICE2, "DBG",
              "[%s]Tib:%.2f, Tcb:%.2f, FPS:%.1f/%d\n", p->temp_ib / 10.0, p->temp_cb / 10.0,
              (double)p->fps_measured, (int)p->fps_set);
    p->temp_log_sec = (uint32_t)tv.tv_sec;
    p->temp_log_usec = (uint32_t)tv.tv_usec;
}

void measure_rate(epc_priv_t *p)
{
    p->frame_cnt++;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const uint32_t sec = (uint32_t)tv.tv_sec, usec = (uint32_t)tv.tv_usec;
    if (p->fps_changed) {
        p->fps_changed = 0;
        p->fps_measured = (float)p->fps_set;
    } else {
        const int64_t e = ((int64_t)sec - p->fps_last_sec) * 1000 +
                          ((int64_t)usec - p->fps_last_usec) / 1000;
        if (e >= 0 && e < 3000)
            return;
        int64_t frames = (int64_t)p->frame_cnt - p->fps_last_cnt;
        if (frames < 0)
            frames += 65536;
        // A clock that went back counts as a very long interval.
        const uint64_t ms = e < 0 ? (uint64_t)e : (uint64_t)e;
        p->fps_measured = (float)((uint64_t)frames * 1000u / (ms ? ms : 1));
    }
    p->fps_last_cnt = p->frame_cnt;
    p->fps_last_sec = sec;
    p->fps_last_usec = usec;
}

// The next frame of the rate boost: a sliding window over the four DCS
// sub-frames of the cached frame A and its successor B.
void bfps_fill(epc_priv_t *p, uint8_t *out)
{
    const uint32_t fs = p->bfps_info.frame_size, q = fs / 4;
    uint8_t *a = p->bfps_buf, *b = p->bfps_buf + fs;
    VZ_LOGT("[%s]bfps: frbuf=%p, frbuf_len=%d, fs=%d, roll=%d\n", (void *)p->bfps_buf,
            (int)p->bfps_len, (int)fs, (int)p->bfps_roll);
    if (p->bfps_roll == 0) {
        std::memcpy(out, a, fs);
        p->bfps_roll = q;
    } else if (p->bfps_roll < 3 * q) {
        const uint32_t k = p->bfps_roll / q; // quarters taken from B
        std::memcpy(out, b, (size_t)k * q);
        std::memcpy(out + (size_t)k * q, a + (size_t)k * q, fs - (size_t)k * q);
        p->bfps_roll = (k + 1) * q;
    } else {
        std::memcpy(out, b, 3 * (size_t)fs / 4);
        std::memcpy(out + 3 * (size_t)fs / 4, a + 3 * (size_t)fs / 4, fs - 3 * (size_t)fs / 4);
        std::memmove(a, b, fs);
        p->bfps_roll = 0;
        p->bfps_len = fs;
    }
}

} // namespace

extern "C" {

bool epc_frame_get_info(vezor_drv_t *drv, vezor_frame_info_t *info, const vz_frame_desc_t *desc,
                        const uint8_t *, uint32_t)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p || !info || !desc)
        return false;
    int16_t tcb = desc->fmt.lo.cb_temp, tib = desc->fmt.lo.ib_temp;
    if (!drv->dev || drv->dev->if_info.type != DEV_IF_FILE)
        filter_temps(p, &tcb, &tib);
    take_temps(p, tcb, tib);
    temp_monitor(p, desc->frame_format);
    std::memset(info, 0, sizeof *info);
    const bool binned = p->out_mode == EPC_OUT_MODE_BINNED;
    uint32_t w = desc->fmt.lo.width, h = desc->fmt.lo.height;
    if (!w || !h) {
        w = binned ? 160 : 320;
        h = binned ? 60 : 240;
    }
    if (desc->frame_format > 255) {
        std::memcpy(info, desc, sizeof *desc);
    } else {
        const uint64_t px = (uint64_t)w * h;
        if (desc->frame_format != 171 && desc->frame_size % px != 0) {
            VZ_LOGE("[%s]Wrong frame size %d,%d (%d,%d)\n", (int)desc->frame_size,
                    (int)desc->frame_format, (int)w, (int)h);
            return false;
        }
        info->width = w;
        info->height = h;
        info->depth = (uint8_t)(desc->frame_size / px);
    }
    info->frame_size = desc->frame_size;
    info->frame_format = desc->frame_format;
    info->frame_idx = desc->frame_idx;
    info->temp0 = p->temp_cb;
    info->temp1 = p->temp_ib;
    vz_drv_rx_time(desc->fmt.lo.cap_time, info);
    measure_rate(p);
    return true;
}

void epc_on_cap_state(vezor_drv_t *drv, uint8_t started)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p || started)
        return;
    p->temp_hist_full = 0;
    p->temp_hist_idx = 0; // the next capture refills all seven slots before the median acts
    p->temp_log_sec = p->temp_log_usec = 0;
    p->fps_last_sec = p->fps_last_usec = 0;
}

int epc_frame_raw_proc(vezor_drv_t *drv, uint8_t *buf, uint32_t buf_bytes, uint32_t n,
                       vezor_frame_info_t *info)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p || !buf || !info || n != 1)
        return 0;
    const uint32_t fs = info->frame_size;
    if (info->frame_format == FRAME_FMT_GRAY) {
        pthread_mutex_lock(&p->ambient_lock);
        if (!p->ambient_buf || p->ambient_buf_len < fs) {
            std::free(p->ambient_buf);
            p->ambient_buf_len = 0;
            p->ambient_buf = static_cast<uint16_t *>(std::malloc(fs ? fs : 1));
            if (p->ambient_buf) {
                p->ambient_buf_len = fs;
                VZ_LOGD("[%s]change gray size to %d\n", (int)fs);
            } else {
                VZ_LOGE("[%s]malloc failed\n");
            }
        }
        // The gray image is not the ambient light the kernels subtract: it
        // is cleared, and taken from the caller.
        if (p->ambient_buf)
            std::memset(p->ambient_buf, 0, (size_t)(fs / 2) * 2);
        pthread_mutex_unlock(&p->ambient_lock);
        return VZ_DRV_FRAMES_TAKEN;
    }
    if (!p->f_en_bfps || p->f_en_sport)
        return 0;
    const uint32_t fps = vz_priv_get_fps(drv->dev);
    if (fps < 20) {
        p->bfps_info = *info;
        return 1;
    }
    if (info->frame_format != FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4 || fs == 0 || fs > buf_bytes)
        return 0;
    if (p->bfps_buf && (p->bfps_info.frame_size != fs || p->bfps_len > fs)) {
        VZ_LOGD("[%s]realloc bfps buffer since frame size changed : %d -> %d (blen=%d, fsz=%d)\n",
                (int)p->bfps_info.frame_size, (int)fs, (int)p->bfps_len, (int)fs);
        std::free(p->bfps_buf);
        p->bfps_buf = nullptr;
        p->bfps_len = p->bfps_roll = 0;
    }
    if (!p->bfps_buf) {
        VZ_LOGD("[%s]alloc bfps buffer: frbuf_idx=%d, fsize=%d, fidx=%d\n", 0, (int)fs,
                (int)info->frame_idx);
        p->bfps_buf = static_cast<uint8_t *>(vz_xcalloc(4, fs, __func__, -3));
        p->bfps_len = p->bfps_roll = 0;
    }
    VZ_LOGT("[%s]bfps cache frame: buflen=%d, fridx=%d, frsz=%d\n", (int)p->bfps_len,
            (int)info->frame_idx, (int)fs);
    p->bfps_info = *info;
    std::memcpy(p->bfps_buf + p->bfps_len, buf, fs);
    p->bfps_len += fs;
    bfps_fill(p, buf);
    return 0;
}

int _epc_feature_bfps_need_data(vezor_drv_t *drv, uint8_t *buf, uint32_t buf_bytes, uint32_t n,
                                vezor_frame_info_t *info)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p || !buf || !info || !p->f_en_bfps || n != 1 || p->f_en_sport ||
        p->bfps_info.frame_format != FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4)
        return 0;
    const uint32_t fps = vz_priv_get_fps(drv->dev), fs = p->bfps_info.frame_size;
    if (fps < 20 || !p->bfps_buf || fs == 0 || fs > buf_bytes ||
        (uint64_t)p->bfps_len < (uint64_t)fs + p->bfps_roll)
        return 0;
    bfps_fill(p, buf);
    uint32_t d = fps ? 1000 / (4 * fps) : 5;
    if (d >= 2)
        d -= 1;
    uint64_t us = (uint64_t)p->bfps_info.rx_us + (uint64_t)d * 1000;
    p->bfps_info.rx_ts += (uint32_t)(us / 1000000);
    p->bfps_info.rx_us = (uint32_t)(us % 1000000);
    *info = p->bfps_info;
    return 1;
}

} // extern "C"
