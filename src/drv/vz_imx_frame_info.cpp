// IMX570 frame information: the sensor temperatures of the frame header
// (smoothed against jumps, checked for plausibility), the periodic monitor
// line, the integration time carried in the embedded meta data, the
// receive time and the measured frame rate.
#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "base/vz_log.h"
#include "calib/vz_math.h"
#include "vz_drv_time.h"
#include "vz_imx.h"

namespace {

constexpr uint16_t k_fmt_calib_pkg = 171;
constexpr int k_hist = 7;

imx_time_t now_time()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return imx_time_t{(uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec};
}

int64_t ms_of(const imx_time_t &t) { return (int64_t)t.sec * 1000 + t.usec / 1000; }

// A header value that jumps more than 10 degC away from the median of the
// last seven is replaced by that median.
void smooth_temps(imx_priv_t *pv, int16_t *cb, int16_t *ib)
{
    pv->temp_hist_cb[pv->temp_hist_idx] = *cb;
    pv->temp_hist_ib[pv->temp_hist_idx] = *ib;
    if (++pv->temp_hist_idx >= k_hist) {
        pv->temp_hist_idx = 0;
        pv->temp_hist_full = 1;
    }
    if (!pv->temp_hist_full)
        return;
    const int16_t mcb = vz_math_get_median_i16(pv->temp_hist_cb, k_hist);
    const int16_t mib = vz_math_get_median_i16(pv->temp_hist_ib, k_hist);
    if (*cb - mcb > 100 || mcb - *cb > 100) {
        VZ_LOG_AS("imx_frame_get_info", LOG_LEVEL_NOTICE2, "DBG",
                  "[%s]cb temp jump: Tcb in hdr=%d, Tcb filterd=%d\n", *cb, mcb);
        *cb = mcb;
    }
    if (*ib - mib > 100 || mib - *ib > 100) {
        VZ_LOG_AS("imx_frame_get_info", LOG_LEVEL_NOTICE2, "DBG",
                  "[%s]ib temp jump: Tib in hdr=%d, Tib filterd=%d\n", *ib, mib);
        *ib = mib;
    }
}

void accept_temps(imx_priv_t *pv, int16_t cb, int16_t ib)
{
    const bool ib_ok = ib >= -300 && ib <= 1250 && ib - cb <= 1000 && cb - ib <= 1000;
    if (ib_ok) {
        if (cb < -400 || cb > 1000)
            VZ_LOG_AS("imx_frame_get_info", LOG_LEVEL_WARN, "WRN",
                      "[%s]wrong CB temp %d detected: distance value may be wrong \n", cb);
        pv->temp_cb = cb;
        pv->temp_ib = ib;
        return;
    }
    // Reported once for a run of such frames: the previous frame already
    // took the substitute.
    if (!(pv->temp_ib == pv->temp_cb - 100 && pv->temp_ib != 0))
        VZ_LOG_AS("imx_frame_get_info", LOG_LEVEL_WARN, "WRN",
                  "[%s]wrong IB temp %d detected: corrected to temp_cb - 10 (reported only once)\n",
                  ib);
    pv->temp_cb = cb;
    pv->temp_ib = (int16_t)(cb - 100);
}

void _imx_feature_temp_monitor(imx_priv_t *pv, uint16_t format)
{
    if (!pv->f_en_temp_monitor || format == k_fmt_calib_pkg) {
        VZ_LOG_AS("_feature_temp_monitor", LOG_LEVEL_TRACE, "TRC", "[%s]Temp monitor not enable\n");
        return;
    }
    const imx_time_t now = now_time();
    if ((int64_t)now.sec - (int64_t)pv->mon_log_time.sec <= 9)
        return;
    VZ_LOG_AS("_feature_temp_monitor", LOG_LEVEL_NOTICE2, "DBG",
              "[%s]Tib:%.2f, Tcb:%.2f, FPS:%.1f/%d\n", pv->temp_ib / 10.0, pv->temp_cb / 10.0,
              (double)pv->fps_measured, (int)pv->fps);
    pv->mon_log_time = now;
}

// Integration time (us) from the sensor registers copied into the meta
// data: 0 without meta data, 1 for a register layout not known here.
uint32_t meta_intg(const uint8_t *data, uint32_t len, uint32_t meta)
{
    if (!data || meta <= 587 || meta >= len)
        return 0;
    const uint32_t v = ((uint32_t)data[16] << 4) | (data[19] >> 4);
    size_t at;
    if (v == 0x456 || v == 0x556)
        at = 367;
    else if (v == 0x516 || v == 0x518 || v == 0x528)
        at = 287;
    else
        return 1;
    const uint32_t reg = (uint32_t)data[at] << 24 | (uint32_t)data[at + 3] << 16 |
                         (uint32_t)data[at + 6] << 8 | data[at + 9];
    return reg / 120 + 1;
}

void measure_fps(imx_priv_t *pv)
{
    pv->frame_count++;
    const imx_time_t now = now_time();
    if (pv->fps_changed) {
        pv->fps_changed = 0;
        const uint32_t fps = pv->fps;
        pv->fps_measured = (float)(fps >> 16) * 65536.0f + (float)(fps & 0xFFFF);
    } else {
        const int64_t ms = ms_of(now) - ms_of(pv->fps_ref_time);
        if (ms < 3000)
            return;
        int64_t frames = (int64_t)pv->frame_count - (int64_t)pv->fps_ref_count;
        if (frames < 0)
            frames += 65536;
        pv->fps_measured = (float)((double)frames * 1000.0 / (double)ms);
    }
    pv->fps_ref_count = pv->frame_count;
    pv->fps_ref_time = now;
}

} // namespace

extern "C" {

bool imx_frame_get_info(vezor_drv_t *row, vezor_frame_info_t *info, const vz_frame_desc_t *desc,
                        const uint8_t *data, uint32_t len)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv || !info || !desc)
        return false;
    // Only the low formats' descriptor carries temperatures.
    const bool lo = desc->frame_format < 256;
    if (lo) {
        int16_t cb = desc->fmt.lo.cb_temp, ib = desc->fmt.lo.ib_temp;
        // A replay repeats recorded temperatures: nothing to smooth.
        if (row->dev && row->dev->if_info.type != DEV_IF_FILE)
            smooth_temps(pv, &cb, &ib);
        accept_temps(pv, cb, ib);
    }
    _imx_feature_temp_monitor(pv, desc->frame_format);

    std::memset(info, 0, sizeof *info);
    const uint32_t w = lo && desc->fmt.lo.width ? desc->fmt.lo.width : 640;
    const uint32_t h = lo && desc->fmt.lo.height ? desc->fmt.lo.height : 480;
    VZ_LOGT("[%s]frame: fmt=%d, sz=%d, wxh=%dx%d, meta=%u\n", (int)desc->frame_format,
            (int)desc->frame_size, (int)w, (int)h, desc->ext);
    info->meta_size = desc->ext;
    if (!lo) {
        std::memcpy(info, desc, 24);
        info->frame_size = desc->frame_size;
        info->frame_format = desc->frame_format;
        info->frame_idx = desc->frame_idx;
        info->temp0 = pv->temp_cb;
        info->temp1 = pv->temp_ib;
        VZ_LOGT("[%s]idx:%d,0x%x\n", (int)info->frame_idx, (unsigned)info->frame_format);
    } else {
        info->frame_format = desc->frame_format;
        info->frame_idx = desc->frame_idx;
        info->width = w;
        info->height = h;
        info->frame_size = desc->frame_size;
        info->depth = (uint8_t)(desc->frame_size / w / h);
        info->temp0 = pv->temp_cb;
        info->temp1 = pv->temp_ib;
        // The time word is a field of the low formats' descriptor only.
        vz_drv_rx_time(desc->fmt.lo.cap_time, info);
    }
    info->meta_intg = meta_intg(data, len, info->meta_size);
    measure_fps(pv);
    return true;
}

} // extern "C"
