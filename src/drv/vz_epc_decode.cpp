// EPC frame decode: dispatch by frame format and output mode, the choice of
// distance kernel, the HDR merge, sensor row order to image order, the
// post-filters of distance images and the amplitude cache that serves a gray
// request for the frame just decoded.
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/vz_flypix.h"
#include "base/vz_conv.h"
#include "base/vz_log.h"
#include "vz_epc.h"
#include "vz_epc_post.h"
#include "vz_epc_px.h"

namespace epc {

void minamp_apply(const MinAmp &m, uint16_t *img, const uint32_t *amp, uint8_t *on, size_t n)
{
    if (use_sse41(k_minamp))
        minamp_sse41(m, img, amp, on, n);
    else
        minamp_run(m, img, amp, on, 0, n);
}

void invalid_apply(uint16_t *img, const uint32_t *amp, size_t n)
{
    if (use_sse41(k_invalid))
        invalid_sse41(img, amp, n);
    else
        invalid_run(img, amp, 0, n);
}

} // namespace epc

namespace {

// Sensor order to image order: raw row 2k is image row h/2 - 1 - k, raw
// row 2k + 1 image row h/2 + k. Even heights only.
template <class T> void sort_rows(T *dst, const T *src, uint32_t w, uint32_t h, bool inverse)
{
    if (!dst || !src || (h & 1))
        return;
    const size_t row = (size_t)w * sizeof(T);
    for (uint32_t k = 0; 2 * k < h; k++) {
        const size_t up = (size_t)(h / 2 - 1 - k) * w, down = (size_t)(h / 2 + k) * w;
        const size_t r0 = (size_t)(2 * k) * w, r1 = r0 + w;
        if (inverse) {
            std::memcpy(dst + r0, src + up, row);
            std::memcpy(dst + r1, src + down, row);
        } else {
            std::memcpy(dst + up, src + r0, row);
            std::memcpy(dst + down, src + r1, row);
        }
    }
}

// Planes of a frame format and the kernel code bits it implies.
struct Layout {
    uint32_t planes, dcs;
    bool pairs;
};

bool layout_of(uint8_t fmt, bool sport, Layout *l)
{
    switch (fmt) {
    case FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2:
        *l = {2, 2, true};
        return true;
    case FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4:
        *l = {4, sport ? 2u : 4u, false};
        return true;
    case FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1:
    case FRAME_FMT_PHASE:
        *l = {1, 1, true};
        return true;
    default:
        return false;
    }
}

bool hdr_merge_on(const epc_priv_t *p)
{
    return p->f_en_hdr && p->f_param_hdr_intg != EPC_HDR_INTG_NO_MERGE;
}

// Switching the minimum-amplitude filter off asks for its hysteresis state
// to go; decodes use it under decode_lock, so a decode frees it.
void drop_minamp_state(epc_priv_t *p)
{
    if (!p->minamp_drop)
        return;
    p->minamp_drop = 0;
    std::free(p->minamp_mask);
    p->minamp_mask = nullptr;
    p->minamp_mask_len = 0;
}

// The per-pixel table may belong to another frame size (a ROI the
// calibration was not cut to): say so once per device, then use the
// global model.
bool drnu_usable(epc_priv_t *p, uint32_t w, uint32_t h)
{
    if (epc_calib_table_fits(&p->calib, w, h))
        return true;
    if (!(p->warned & EPC_WARNED_TABLE_SIZE)) {
        VZ_LOGW("[%s]per-pixel calibration does not fit the %ux%u frame: global model used\n", w,
                h);
        p->warned |= EPC_WARNED_TABLE_SIZE;
    }
    return false;
}

// The minimum-amplitude filter's settings for this frame, its hysteresis
// state grown to n pixels when it has one.
epc::MinAmp minamp_of(epc_priv_t *p, uint32_t n)
{
    const int64_t m = p->f_param_min_amp;
    epc::MinAmp f{m * m, (2048 - m) * (2048 - m), 0, nullptr};
    if (!p->f_en_hysteresis)
        return f;
    if (!p->minamp_mask || p->minamp_mask_len < n) {
        std::free(p->minamp_mask);
        p->minamp_mask = static_cast<uint8_t *>(vz_xcalloc(n, 1, "_feature_minamp_filter", -3));
        p->minamp_mask_len = n;
    }
    f.h2 = (int64_t)p->f_param_hysteresis * p->f_param_hysteresis;
    f.on = p->minamp_mask;
    return f;
}

// Run by the kernel on each distance row it has just written, in image order.
void minamp_row(void *ctx, uint16_t *dist, const uint32_t *amp, size_t first, size_t n)
{
    const epc::MinAmp &f = *static_cast<const epc::MinAmp *>(ctx);
    epc::minamp_apply(f, dist, amp, f.on ? f.on + first : nullptr, n);
}

// The kernel the decoder's settings ask for, under ambient_lock. out as the
// kernels take it.
bool run_kernel(vezor_drv_t *drv, epc_priv_t *p, uint16_t *dist, uint32_t *amp, uint32_t mode,
                const uint16_t *src, uint32_t w, uint32_t h, uint32_t code, const epc_row_out *out)
{
    if (mode == VZ_FRAME_FMT_RAW_DIST)
        return epc_dist_nocalib_rows(drv, dist, amp, src, w, h, code, out);
    if (p->f_en_pix_calib && epc_calc_calib_match(drv) &&
        !(p->f_en_sport && p->sport_sub_mode == 1) && drnu_usable(p, w, h))
        return epc_dist_drnu_locked(drv, dist, amp, src, w, h, code, out);
    if (epc_calc_calib_match(drv))
        return epc_dist_basic_locked(drv, dist, amp, src, w, h, code, out);
    return epc_dist_nocalib_rows(drv, dist, amp, src, w, h, code, out);
}

// The amplitude cache, sized for n pixels and marked empty.
bool cache_for(epc_priv_t *p, size_t n, uint32_t w, uint32_t h)
{
    p->gray_hash = UINT32_MAX;
    if (p->gray_cache && (uint64_t)p->gray_cache_len == 4 * (uint64_t)n)
        return true;
    std::free(p->gray_cache);
    p->gray_cache_len = 0;
    p->gray_cache = static_cast<uint32_t *>(std::malloc(4 * n));
    if (!p->gray_cache) {
        VZ_LOGE("[%s]no memory for a %ux%u amplitude cache\n", w, h);
        return false;
    }
    p->gray_cache_len = (uint32_t)(4 * n);
    return true;
}

// Holds the device's decode lock for one decode, whichever way it returns.
struct DecodeLock {
    pthread_mutex_t *m;
    explicit DecodeLock(pthread_mutex_t *mu) : m(mu) { pthread_mutex_lock(m); }
    ~DecodeLock() { pthread_mutex_unlock(m); }
    DecodeLock(const DecodeLock &) = delete;
    DecodeLock &operator=(const DecodeLock &) = delete;
};

// The decode's working buffer, grown to n u32 when a frame needs more.
uint32_t *work_for(epc_priv_t *p, size_t n)
{
    if (p->decode_buf && (uint64_t)p->decode_buf_len >= 4 * (uint64_t)n)
        return p->decode_buf;
    std::free(p->decode_buf);
    p->decode_buf_len = 0;
    p->decode_buf = static_cast<uint32_t *>(std::malloc(4 * n));
    if (p->decode_buf)
        p->decode_buf_len = (uint32_t)(4 * n);
    return p->decode_buf;
}

int decode_gray(vezor_drv_t *drv, epc_priv_t *p, uint16_t *dst, const uint16_t *src,
                const vezor_frame_info_t *info, uint32_t w, uint32_t h, uint32_t code, bool binned)
{
    const size_t n = (size_t)w * h;
    if (p->gray_cache && (uint64_t)p->gray_cache_len == 4 * (uint64_t)n &&
        p->gray_hash == epc_frame_info_hash(info)) {
        VZ_LOGT("[%s]use confid hash to calc gray ...\n");
        for (size_t i = 0; i < n; i++)
            dst[i] = epc::gray_of(p->gray_cache[i]);
        return (int)(2 * n);
    }
    // The working buffer holds the wide amplitudes of the HDR merge, then
    // the rows in image order: one after the other, never both.
    const bool merge = hdr_merge_on(p);
    uint32_t *work = nullptr;
    if (merge || !binned) {
        work = work_for(p, n);
        if (!work) {
            VZ_LOGE("[%s]no memory for a %ux%u gray image\n", w, h);
            return -1;
        }
    }
    if (!epc_calc_gray(drv, dst, src, w, h, code)) {
        VZ_LOGE("[%s]gray of a %ux%u frame, code 0x%x, not supported\n", w, h, code);
        return -1;
    }
    if (merge) {
        vz_conv_u16_u32(work, dst, (int)n, 1);
        epc_hdr_merge(work, dst, w, h);
    }
    if (binned)
        return (int)(2 * n); // image order already, in dst
    uint16_t *img = reinterpret_cast<uint16_t *>(work);
    epc_sort_rows_u16(img, dst, w, h);
    std::memcpy(dst, img, 2 * n);
    return (int)(2 * n);
}

// What the distance decode of one frame does, its switches read once so
// that the passes agree on them.
struct Plan {
    bool merge, bpf, fly, minamp;
    // Four DCS without the HDR merge: every pixel stands alone, so the
    // kernel writes the amplitude cache and the distances in image order
    // itself (no re-ordering copies).
    bool direct;
    // The minimum-amplitude filter runs on each row as the kernel writes
    // it, when no neighbourhood filter comes before it.
    bool minamp_rows;
    epc::MinAmp ma;
};

Plan plan_of(epc_priv_t *p, uint32_t mode, uint32_t code, size_t n)
{
    const bool dist = mode == VZ_FRAME_FMT_DISTANCE;
    Plan pl{};
    pl.merge = dist && hdr_merge_on(p);
    pl.bpf = dist && p->f_en_bpf2d_iir;
    pl.fly = dist && p->f_en_flyfilter;
    pl.direct = (code & 0xFF) == 4 && !((code >> 8) & EPC_METHOD_ROW_PAIRS) && !pl.merge;
    if (dist)
        drop_minamp_state(p);
    pl.minamp = dist && p->f_en_minamp;
    if (pl.minamp)
        pl.ma = minamp_of(p, (uint32_t)n);
    pl.minamp_rows = pl.direct && pl.minamp && !pl.bpf && !pl.fly;
    return pl;
}

// The filters of a distance image, from img (image order) to dst, in
// their order: bilateral, fly-pixel, minimum amplitude (unless the kernel
// ran it), hole filling, invalid pixels.
void post_filters(epc_priv_t *p, const Plan &pl, uint16_t *dst, uint16_t *img, const uint32_t *cache,
                  uint32_t w, uint32_t h)
{
    const size_t n = (size_t)w * h;
    uint16_t *cur = img;
    auto other = [&](const uint16_t *c) { return c == dst ? img : dst; };
    if (pl.bpf) {
        if (p->bpf_ctx.range_table && p->bpf_ctx.w == w && p->bpf_ctx.h == h) {
            vz_bpf2d_iir(&p->bpf_ctx, dst, cur, w, h);
            cur = dst;
        } else {
            if (!(p->warned & EPC_WARNED_BPF_SIZE)) {
                VZ_LOGW("[%s]depth filter not set up for a %ux%u frame: skipped\n", w, h);
                p->warned |= EPC_WARNED_BPF_SIZE;
            }
        }
    }
    if (pl.fly) {
        uint16_t *o = other(cur);
        vz_flypix_u16_k3(o, cur, (int)w, (int)h, 32 - (int)std::min<uint32_t>(p->f_param_flyfilter_th, 31));
        cur = o;
    }
    if (pl.minamp && !pl.minamp_rows)
        epc::minamp_apply(pl.ma, cur, cache, pl.ma.on, n);
    uint16_t *o = other(cur);
    vz_fhole_u16_k3(o, cur, (int)w, (int)h, 0);
    cur = o;
    epc::invalid_apply(cur, cache, n);
    if (cur != dst)
        std::memcpy(dst, cur, 2 * n);
}

int decode_dist(vezor_drv_t *drv, epc_priv_t *p, uint16_t *dst, uint32_t mode,
                const uint16_t *src, const vezor_frame_info_t *info, uint32_t w, uint32_t h,
                uint32_t code, bool binned)
{
    const size_t n = (size_t)w * h;
    if (!cache_for(p, n, w, h))
        return -1;
    uint32_t *cache = p->gray_cache;
    const bool raw = mode == VZ_FRAME_FMT_RAW_DIST;
    Plan pl = plan_of(p, mode, code, n);
    // The working buffer: the kernel's amplitudes in sensor order, then
    // the distances in image order before the filters. Direct: only the
    // latter, and raw distances need neither (the kernel writes dst).
    uint32_t *amp = nullptr;
    if (!(pl.direct && raw)) {
        amp = work_for(p, n);
        if (!amp) {
            VZ_LOGE("[%s]no memory for a %ux%u distance image\n", w, h);
            return -1;
        }
    }
    uint16_t *img = reinterpret_cast<uint16_t *>(amp);
    const epc_row_out out{!binned, pl.minamp_rows ? minamp_row : nullptr, &pl.ma};
    // The kernel is chosen and run under ambient_lock: the frame hook may
    // replace the ambient image the kernels subtract (the calibration,
    // frequency, range and ROI stay as they are under the decode's shared
    // hold). Without a modulation frequency every distance would be 0: no
    // distances at all rather than wrong ones.
    pthread_mutex_lock(&p->ambient_lock);
    const bool ranged = p->range_mm != 0;
    const bool ok = ranged && (pl.direct ? run_kernel(drv, p, raw ? dst : img, cache, mode, src, w,
                                                      h, code, &out)
                                         : run_kernel(drv, p, dst, amp, mode, src, w, h,
                                                      code, nullptr));
    pthread_mutex_unlock(&p->ambient_lock);
    if (!ranged) {
        VZ_LOGE("[%s]no modulation frequency: no distance range\n");
        return -1;
    }
    if (!ok) {
        VZ_LOGE("[%s]distance of a %ux%u frame, code 0x%x, not supported\n", w, h, code);
        return -1;
    }
    if (!pl.direct) {
        if (pl.merge)
            epc_hdr_merge(amp, dst, w, h);
        if (binned) {
            std::memcpy(cache, amp, 4 * n);
            std::memcpy(img, dst, 2 * n);
        } else {
            epc_sort_rows_u32(cache, amp, w, h);
            epc_sort_rows_u16(img, dst, w, h);
        }
    }
    p->gray_hash = epc_frame_info_hash(info);
    if (!raw)
        post_filters(p, pl, dst, img, cache, w, h);
    else if (!pl.direct)
        std::memcpy(dst, img, 2 * n);
    return (int)(2 * n);
}

} // namespace

extern "C" {

uint32_t epc_frame_info_hash(const vezor_frame_info_t *info)
{
    return vz_tof_info_hash(info);
}

void epc_sort_rows_u16(uint16_t *dst, const uint16_t *src, uint32_t w, uint32_t h)
{
    sort_rows(dst, src, w, h, false);
}

void epc_sort_rows_u32(uint32_t *dst, const uint32_t *src, uint32_t w, uint32_t h)
{
    sort_rows(dst, src, w, h, false);
}

void epc_unsort_rows_u16(uint16_t *dst, const uint16_t *src, uint32_t w, uint32_t h)
{
    sort_rows(dst, src, w, h, true);
}

void epc_hdr_merge(uint32_t *amp, uint16_t *img, uint32_t w, uint32_t h)
{
    if (!amp || !img)
        return;
    // Whole blocks of four raw rows: two of exposure A, two of B.
    const size_t span = 2 * (size_t)w;
    for (uint32_t r = 0; r + 4 <= h; r += 4) {
        const size_t a0 = (size_t)r * w, b0 = a0 + span;
        for (size_t i = 0; i < span; i++) {
            const uint32_t a = amp[a0 + i], b = amp[b0 + i];
            if ((a > b && a <= 3999999) || (b > 4000000 && a != 0)) {
                amp[b0 + i] = a;
                img[b0 + i] = img[a0 + i];
            } else {
                amp[a0 + i] = b;
                img[a0 + i] = img[b0 + i];
            }
        }
    }
}

void _epc_feature_minamp_filter(epc_priv_t *p, uint16_t *img, const uint32_t *amp, uint32_t n)
{
    if (!p || !img || !amp)
        return;
    const epc::MinAmp f = minamp_of(p, n);
    epc::minamp_apply(f, img, amp, f.on, n);
}

int epc_frame_decode(vezor_drv_t *drv, uint16_t *dst, uint32_t dst_bytes, uint32_t mode,
                     const uint16_t *src, uint32_t src_len, const vezor_frame_info_t *info)
{
    epc_priv_t *p = drv ? static_cast<epc_priv_t *>(drv->priv) : nullptr;
    if (!p || !dst || !src || !info) {
        VZ_LOGE("[%s]no driver state, image or frame\n");
        return -1;
    }
    const DecodeLock held(&p->decode_lock);
    const uint32_t n_src = std::min(info->frame_size, src_len);
    const uint32_t w = info->width, h = info->height;
    const uint64_t n = (uint64_t)w * h;
    if (p->f_en_auto_intg)
        _feature_auto_intg(drv, info, src, n_src);
    const uint8_t fmt = (uint8_t)info->frame_format;
    if (fmt == 171) {
        VZ_LOGI("[%s]Calibration data frame,size:%d\n", (int)info->frame_size);
        return -1;
    }
    Layout l;
    if (!layout_of(fmt, p->f_en_sport != 0, &l))
        return -1;
    const bool binned = p->out_mode == EPC_OUT_MODE_BINNED;
    if (n == 0 || n > n_src || (uint64_t)l.planes * 2 * n > n_src) {
        VZ_LOGE("[%s]frame of %u bytes too short for %u planes of %ux%u\n", n_src, l.planes, w, h);
        return -1;
    }
    if (!binned && (h & 1)) {
        VZ_LOGE("[%s]odd height %u: rows come in pairs\n", h);
        return -1;
    }
    if (p->f_en_sync_delay && !_epc_feature_sync_delay(drv, info, src, n_src))
        return -1;
    if (mode > VZ_FRAME_FMT_GRAY)
        return -1;
    if ((uint64_t)dst_bytes < 2 * n) {
        VZ_LOGE("[%s]image of %u bytes too small for %ux%u\n", dst_bytes, w, h);
        return -1;
    }
    const uint32_t bits = (l.pairs ? EPC_METHOD_ROW_PAIRS : 0) | (binned ? EPC_METHOD_BINNED : 0);
    const uint32_t code = bits << 8 | l.dcs;
    if (mode == VZ_FRAME_FMT_GRAY)
        return decode_gray(drv, p, dst, src, info, w, h, code, binned);
    return decode_dist(drv, p, dst, mode, src, info, w, h, code, binned);
}

} // extern "C"
