// The raw DCS planes of a frame re-laid out for inspection: four blocks,
// each a plane of signed 11-bit samples followed by three rows of the
// plane's meta data, behind a two-word header (output width and height).
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_dev_priv.h"

namespace {

constexpr uint32_t k_planes = 4;
constexpr uint32_t k_meta_rows = 3;
constexpr uint32_t k_meta_skip = 4;       // bytes before the first meta row
constexpr uint32_t k_meta_row_bytes = 196; // of which the first 192 are shown
constexpr uint32_t k_meta_row_vals = 192;
constexpr uint32_t k_meta_need = k_meta_skip + k_meta_rows * k_meta_row_bytes;

// Bits 14..4 of a big-endian sample, sign-extended from bit 14.
inline uint16_t sample_value(const uint8_t *be)
{
    const uint16_t s = vz_rd_u16be(be);
    return (uint16_t)((int16_t)(uint16_t)(s << 1) >> 5);
}

} // namespace

int vezor_get_raw_frames_ex(vezor_dev_t *dev, uint16_t *dst, uint32_t dst_size,
                            const uint8_t *raw, uint32_t raw_len, const vezor_frame_info_t *info)
{
    vz_dev_api_scope in(dev);
    if (!in.entered()) {
        VZ_LOGE("[%s] Device handler Is NULL!\r\n");
        return -1;
    }
    if (!dst || !raw || !info) {
        VZ_LOGE("[%s]wrong parameters: dst=%p, raw=%p, info=%p\n", static_cast<void *>(dst),
                static_cast<const void *>(raw), static_cast<const void *>(info));
        return 0;
    }
    const uint32_t fmt = info->frame_format;
    if (fmt != FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4 && fmt != FRAME_FMT_AB_DCSx4_RAW) {
        VZ_LOGE("[%s]unsupported frame format: %u\n", (unsigned)fmt);
        return -1;
    }
    const char *name = fmt == FRAME_FMT_AB_DCSx4_RAW ? "_vezor_get_raw_ab_frames_ex"
                                                     : "_vezor_get_raw_frames_ex";
    const uint64_t w = info->width, h = info->height, meta = info->meta_size;
    const uint64_t ow = fmt == FRAME_FMT_AB_DCSx4_RAW ? 2 * w : w;
    const uint64_t oh = 4 * h + 12;
    // Both header words must hold their value (which bounds the products
    // below), every meta row holds 192 values, and the size must be a result.
    const bool fits = ow >= k_meta_row_vals && ow <= UINT16_MAX && oh <= UINT16_MAX;
    const uint64_t plane_vals = fits ? ow * h : 0;
    const uint64_t out_block_vals = plane_vals + k_meta_rows * ow;
    const uint64_t out_size = 4 + k_planes * out_block_vals * 2;
    if (!fits || out_size > INT32_MAX || dst_size < out_size) {
        vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]wrong dst_len: %d (wxh=%dx%d), meta_size:%d\n",
               name, (int)dst_size, (int)w, (int)h, (int)(k_meta_rows * ow * 2));
        return 0;
    }
    const uint64_t in_block = meta + plane_vals * 2;
    if (in_block * k_planes > raw_len) {
        vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]raw frame length too small: datalen=%u, frlen=%llu\n",
               name, (unsigned)raw_len, (unsigned long long)(in_block * k_planes));
        return 0;
    }

    std::memset(dst, 0, (size_t)out_size);
    dst[0] = (uint16_t)ow;
    dst[1] = (uint16_t)oh;
    for (uint32_t k = 0; k < k_planes; k++) {
        const uint8_t *in = raw + k * in_block;
        uint16_t *plane = dst + 2 + k * out_block_vals;
        const uint8_t *samples = in + meta;
        for (uint64_t i = 0; i < plane_vals; i++)
            plane[i] = sample_value(samples + 2 * i);
        // Meta rows only from meta data that holds them.
        if (meta < k_meta_need)
            continue;
        uint16_t *rows = plane + plane_vals;
        for (uint32_t r = 0; r < k_meta_rows; r++) {
            const uint8_t *row = in + k_meta_skip + r * k_meta_row_bytes;
            for (uint32_t c = 0; c < k_meta_row_vals; c++)
                rows[r * ow + c] = row[c];
        }
    }
    return (int)out_size;
}
