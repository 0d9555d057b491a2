// IMX570 frame decode (driver slot 3): the frame format's layout and length
// check, the interference check, the distance kernel the calibration state
// allows, the amplitude cache that serves a gray request for the frame just
// decoded, and the distance filters.
//
// Locks: the core holds the state lock shared around the decode, so the
// calibration, frequencies, ranges and switches the kernels read stay as
// they are for the whole frame; the kernels write into buffers of their own
// call. Decodes of several threads share the cache, the hysteresis state,
// the bilateral context and the spare buffers: those are used under
// bpf_mutex.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/vz_log.h"
#include "base/vz_owned.h"
#include "base/vz_util.h"
#include "base/vztele.h"
#include "vz_imx.h"
#include "vz_tof_lut.h"

// Lines of the helpers below carry the name of the operation.
#define IMX_DEC_LOG(level, tag, fmt, ...) \
    vz_log(nullptr, level, tag, fmt, "imx_frame_decode", ##__VA_ARGS__)

namespace {

template <class T> using Buf = vz_owned<T[]>;

// The cache and the kernel's amplitude buffer trade places, so both are
// allocated alike: 1024-byte aligned.
uint32_t *alloc_amp(uint64_t n)
{
    const uint64_t bytes = (4 * n + 1023) & ~(uint64_t)1023;
    return static_cast<uint32_t *>(std::aligned_alloc(1024, (size_t)bytes));
}

struct Layout {
    uint32_t code;     // (method << 8) | planes, as the kernels take it
    uint64_t src_min;  // usable source bytes needed
    uint8_t gray;      // imx_calc_gray flags; 0xFF: no gray
    bool decodable;    // some kernel decodes it
    bool dcs;          // four unpacked DCS planes (what the interference check reads)
};

// The length table. False (with the ERR line for a short frame): the frame
// cannot be decoded.
bool layout_of(const vezor_frame_info_t *info, uint64_t n, uint64_t usable, uint64_t dst_bytes,
               Layout *l)
{
    const uint16_t format = info->frame_format;
    const uint64_t meta = info->meta_size;
    const uint32_t f = format & 0x7F;
    const bool alt = (format & 0x80) != 0;
    const uint64_t n15 = (6 * n) / 4;
    switch (f) {
    case FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4: // 2
        *l = {0x004, (2 * n + meta) * 4, 0, true, true};
        break;
    case FRAME_FMT_PHASE: // 10
        *l = {0x301, 2 * n + meta, 0xFF, false, false};
        break;
    case FRAME_FMT_QI: // 13
        *l = {0x202, (2 * n + meta) * 2, 0xFF, false, false};
        break;
    case FRAME_FMT_QI_DUAL_FREQ: // 14
        *l = {alt ? 0x404u : 0x504u, (2 * n + meta) * 2, 0xFF, false, false};
        break;
    case FRAME_FMT_HDR_8DCS: // 15
        *l = {0x008, (n15 + meta) * 4, IMX_GRAY_HDR, true, false};
        break;
    case FRAME_FMT_QI_SHIFT_LOSSLESS: // 16
        *l = {0x602, (n15 + meta) * 2, IMX_GRAY_PACKED, true, false};
        break;
    case FRAME_FMT_QI_SHIFT_LOSSLESS_DUAL_FREQ: // 17
        *l = {alt ? 0x704u : 0x804u, (n15 + meta) * 4, IMX_GRAY_PACKED, true, false};
        break;
    default: // 0, 8 and everything else
        return false;
    }
    if (dst_bytes < 2 * n || usable < l->src_min) {
        if (f == FRAME_FMT_QI_SHIFT_LOSSLESS)
            IMX_DEC_LOG(LOG_LEVEL_ERROR, "ERR",
                        "[%s]wrong data len: src=%d, dst=%d, frame_size=%d, meta_size=%d\n",
                        (int)usable, (int)dst_bytes, (int)info->frame_size, (int)meta);
        else
            IMX_DEC_LOG(LOG_LEVEL_ERROR, "ERR", "[%s]wrong data len: src=%d, dst=%d\n",
                        (int)usable, (int)dst_bytes);
        return false;
    }
    if (f == FRAME_FMT_HDR_8DCS)
        IMX_DEC_LOG(LOG_LEVEL_TRACE, "TRC", "[%s]HDR frame received\n");
    return true;
}

// The work buffers of one decode: the state's spares when they fit, else
// fresh ones; handed back afterwards for the next frame.
struct Work {
    Buf<uint32_t> amp;
    Buf<uint16_t> img;
};

Work take_work(imx_priv_t *pv, uint64_t n)
{
    Work w, stale;
    pthread_mutex_lock(&pv->bpf_mutex);
    Work &to = pv->spare_px == n ? w : stale;
    to.amp.reset(pv->spare_amp);
    to.img.reset(pv->spare_img);
    pv->spare_amp = nullptr;
    pv->spare_img = nullptr;
    pthread_mutex_unlock(&pv->bpf_mutex);
    if (!w.amp)
        w.amp.reset(alloc_amp(n));
    if (!w.img)
        w.img.reset(static_cast<uint16_t *>(std::malloc(2 * n)));
    if (!w.amp || !w.img)
        vz_fatal_exit("imx_frame_decode", "malloc", -3);
    return w;
}

// Caller holds bpf_mutex; what does not fit is freed when w goes.
void give_back(imx_priv_t *pv, Work &w, uint64_t n)
{
    if (pv->spare_amp || pv->spare_img)
        return; // another decode's buffers got there first
    pv->spare_amp = w.amp.release();
    pv->spare_img = w.img.release();
    pv->spare_px = n;
}

// amp_cache takes the amplitudes of a decode (their buffer trades places with
// the cache's). Caller holds bpf_mutex.
void cache_amplitudes(imx_priv_t *pv, Buf<uint32_t> &amp, uint64_t n, uint32_t hash)
{
    uint32_t *old = pv->amp_cache;
    const bool fits = pv->amp_cache_size == 4 * n;
    pv->amp_cache = amp.release();
    pv->amp_cache_size = (uint32_t)(4 * n);
    pv->amp_hash = hash;
    amp.reset(old);
    if (!fits)
        amp.reset(); // not of this size: a spare of no use
}

int decode_gray(vezor_drv_t *row, imx_priv_t *pv, uint16_t *dst, const uint8_t *src,
                const vezor_frame_info_t *info, const Layout &l, uint32_t w, uint32_t h,
                uint64_t n)
{
    if (l.gray == 0xFF) {
        IMX_DEC_LOG(LOG_LEVEL_ERROR, "ERR", "[%s]gray of frame format %u not supported\n",
                    (unsigned)info->frame_format);
        return -1;
    }
    // Both ways below write dst only once the image can be made.
    const uint32_t hash = vz_tof_info_hash(info);
    bool cached = false;
    pthread_mutex_lock(&pv->bpf_mutex);
    if (pv->amp_cache && (uint64_t)pv->amp_cache_size == 4 * n && pv->amp_hash == hash) {
        for (uint64_t i = 0; i < n; i++)
            dst[i] = vz_tof_fast_sqrt(pv->amp_cache[i]);
        cached = true;
    }
    pthread_mutex_unlock(&pv->bpf_mutex);
    if (cached)
        IMX_DEC_LOG(LOG_LEVEL_TRACE, "TRC", "[%s]use confid hash to calc gray ...\n");
    else if (!imx_calc_gray(row, dst, src, info->meta_size, (int32_t)w, (int32_t)h, 4, l.gray))
        return -1; // refused sizes never get here
    return (int)(2 * n);
}

int decode_dist(vezor_drv_t *row, imx_priv_t *pv, uint16_t *dst, uint32_t mode,
                const uint8_t *src, const vezor_frame_info_t *info, const Layout &l, uint32_t w,
                uint32_t h, uint64_t n)
{
    const uint32_t meta = info->meta_size;
    Work wk = take_work(pv, n);
    Buf<uint32_t> &amp = wk.amp;
    Buf<uint16_t> &img = wk.img;
    uint32_t ok;
    // The kernel writes straight into dst (a kernel that refuses writes
    // nothing), which then stands for the copy the filters start from, and
    // the work image for the other buffer: the filters' results are the
    // same, and a decode whose filters leave the image in dst (none of them,
    // the amplitude mask only, or an even number) copies nothing.
    if (mode == VZ_FRAME_FMT_RAW_DIST) {
        ok = imx_calc_dist_calib_none(row, dst, amp.get(), src, meta, (int32_t)w, (int32_t)h,
                                      l.code);
    } else {
        const bool match = imx_calc_calib_match(row);
        if (pv->f_en_pix_calib && match)
            ok = imx_calc_dist_calib_drnu(row, dst, amp.get(), src, meta, (int32_t)w,
                                          (int32_t)h, l.code);
        else if (match)
            ok = imx_calc_dist_calib_simple_sincor(row, dst, amp.get(), src, meta, (int32_t)w,
                                                   (int32_t)h, l.code);
        else
            ok = imx_calc_dist_calib_none(row, dst, amp.get(), src, meta, (int32_t)w,
                                          (int32_t)h, l.code);
    }
    if (!ok) {
        IMX_DEC_LOG(LOG_LEVEL_ERROR, "ERR",
                    "[%s]frame format %u (layout 0x%03x) of %ux%u not decoded\n",
                    (unsigned)info->frame_format, l.code, w, h);
        pthread_mutex_lock(&pv->bpf_mutex);
        give_back(pv, wk, n);
        pthread_mutex_unlock(&pv->bpf_mutex);
        return -1;
    }
    pthread_mutex_lock(&pv->bpf_mutex);
    if (mode == VZ_FRAME_FMT_RAW_DIST) {
        // Raw distances carry no filters; their amplitudes serve no gray
        // request (the hash names no frame).
        cache_amplitudes(pv, amp, n, UINT32_MAX);
        give_back(pv, wk, n);
        pthread_mutex_unlock(&pv->bpf_mutex);
        return (int)(2 * n);
    }
    cache_amplitudes(pv, amp, n, vz_tof_info_hash(info));
    const uint16_t *out = imx_filter_chain(pv, dst, img.get(), pv->amp_cache, w, h);
    if (out != dst)
        std::memcpy(dst, out, 2 * n);
    give_back(pv, wk, n);
    pthread_mutex_unlock(&pv->bpf_mutex);
    return (int)(2 * n);
}

} // namespace

extern "C" {

void imx_decode_release(imx_priv_t *pv)
{
    if (!pv)
        return;
    pthread_mutex_lock(&pv->bpf_mutex);
    std::free(pv->amp_cache);
    std::free(pv->hyst_mask);
    std::free(pv->spare_amp);
    std::free(pv->spare_img);
    pv->amp_cache = pv->spare_amp = nullptr;
    pv->hyst_mask = nullptr;
    pv->spare_img = nullptr;
    pv->amp_cache_size = pv->hyst_mask_size = 0;
    pv->spare_px = 0;
    pv->amp_hash = UINT32_MAX;
    pthread_mutex_unlock(&pv->bpf_mutex);
}

int imx_frame_decode(vezor_drv_t *row, void *dst_v, uint32_t dst_bytes, uint32_t mode,
                     const uint8_t *src, uint32_t src_len, const vezor_frame_info_t *info)
{
    imx_priv_t *pv = row ? static_cast<imx_priv_t *>(row->priv) : nullptr;
    uint16_t *dst = static_cast<uint16_t *>(dst_v);
    if (!pv || !dst || !src || !info) {
        VZ_LOGE("[%s]no driver state, image or frame\n");
        return -1;
    }
    vztele_sync(pv->tele_handle, 0);
    _imx_filter_bpf_reload_parameter(row, false);
    const uint32_t usable = info->frame_size < src_len ? info->frame_size : src_len;
    VZ_LOGT("[%s]src_len:%d decode:0x%0x ,%d, 0x%x\n", (int)usable, mode,
            (int)(info->frame_format & 0x7F), (unsigned)info->frame_format);
    const uint32_t w = info->width, h = info->height;
    const uint64_t n = (uint64_t)w * h;
    // The bytes written are returned as an int; the kernels take w and h as
    // int and work in groups of four pixels.
    if (n == 0 || 2 * n > (uint64_t)INT32_MAX || n % 4) {
        VZ_LOGE("[%s]cannot decode a %ux%u image\n", w, h);
        return -1;
    }
    Layout l;
    if (!layout_of(info, n, usable, dst_bytes, &l))
        return -1;
    if (!l.decodable) {
        VZ_LOGE("[%s]frame format %u (layout 0x%03x) not supported\n",
                (unsigned)info->frame_format, l.code);
        return -1;
    }
    if (mode > VZ_FRAME_FMT_GRAY)
        return -1;
    if (pv->f_en_sync_delay && l.dcs &&
        !imx_interference_check(row, src, usable, info->meta_size, n))
        return -1;
    if (mode == VZ_FRAME_FMT_GRAY)
        return decode_gray(row, pv, dst, src, info, l, w, h, n);
    return decode_dist(row, pv, dst, mode, src, info, l, w, h, n);
}

} // extern "C"
