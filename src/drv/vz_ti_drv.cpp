// The TI OP8241 driver: a fixed 320 x 240 frame of 4-byte pixels (gray word,
// then phase word, 12 bits each), decoded without calibration.
//
// Its output follows the same contract as the other drivers: 16-bit values,
// distance in millimetres, result in bytes written.
#include <cmath>

#include "base/vz_util.h"
#include "core/vz_drv.h"
#include "drv/vz_drv_registry.h"

namespace {

constexpr uint32_t k_width = 320;
constexpr uint32_t k_height = 240;
constexpr uint32_t k_pixel_bytes = 4;
// c / (2 x 48 MHz) in metres, the unambiguous range of the phase word,
// rounded to single precision.
constexpr double k_range_m = 3.122838020324707;

// Distance of one 12-bit phase in millimetres: the metre value as the chip's
// single-precision float, times 1000, rounded.
uint16_t ti_phase_to_mm(uint16_t phase)
{
    float m = (float)((phase & 0xFFF) * (1.0 / 4096) * k_range_m);
    return (uint16_t)vz_d2i_round((double)m * 1000.0);
}

} // namespace

bool ti_init(vezor_drv_t *drv, vezor_dev_t *dev)
{
    drv->dev = dev;
    return true;
}

void ti_uninit(vezor_drv_t *) {}

bool ti_frame_get_info(vezor_drv_t *, vezor_frame_info_t *info, const vz_frame_desc_t *desc,
                       const uint8_t *, uint32_t)
{
    if (!info || !desc)
        return false;
    info->frame_size = desc->frame_size;
    info->frame_format = desc->frame_format;
    info->frame_idx = desc->frame_idx;
    info->width = k_width;
    info->height = k_height;
    info->depth = k_pixel_bytes;
    return true;
}

int ti_frame_decode(vezor_drv_t *, void *dst, uint32_t dst_bytes, uint32_t mode,
                    const uint8_t *src, uint32_t src_len, const vezor_frame_info_t *)
{
    if (!dst || !src || mode > VZ_FRAME_FMT_GRAY)
        return 0;
    // Whole pixels only: a trailing partial pixel is not read.
    uint32_t n = src_len / k_pixel_bytes;
    if (n > dst_bytes / 2)
        n = dst_bytes / 2;
    uint8_t *out = static_cast<uint8_t *>(dst);
    for (uint32_t p = 0; p < n; p++) {
        const uint8_t *px = src + (size_t)p * k_pixel_bytes;
        uint16_t gray = vz_rd_u16le(px) & 0xFFF;
        uint16_t phase = vz_rd_u16le(px + 2) & 0xFFF;
        uint16_t v = mode == VZ_FRAME_FMT_RAW_DIST ? phase
                     : mode == VZ_FRAME_FMT_DISTANCE ? ti_phase_to_mm(phase)
                                                     : gray;
        vz_wr_u16le(out + (size_t)p * 2, v);
    }
    return (int)(n * 2);
}

int ti_use_case_list(vezor_drv_t *, vezor_use_case_info_t *, uint8_t) { return 0; }

int ti_calib_load(vezor_drv_t *, uint32_t, uint32_t b, uint32_t) { return (int)b; }

int ti_reserved0(vezor_drv_t *, uint32_t, uint32_t b) { return (int)b; }

int ti_reserved1(vezor_drv_t *) { return 1; }

extern const vezor_drv_ops_t ti_drv_ops = {
    ti_init,
    ti_uninit,
    ti_frame_get_info,
    ti_frame_decode,
    nullptr, // need_data
    nullptr, // frame_raw_proc
    nullptr, // lens_param_get
    nullptr, // len_bin_param_get
    nullptr, // calib_freq_list_get
    ti_use_case_list,
    nullptr, // use_case_set
    nullptr, // use_case_get_cur
    nullptr, // on_cap_state
    nullptr, // on_update_fps
    nullptr, // on_update_intg_time
    nullptr, // on_update_frame_format
    nullptr, // on_update_mod_freq
    nullptr, // on_update_ambient_light_coeff
    nullptr, // on_update_roi
    ti_calib_load,
    ti_reserved0,
    ti_reserved1,
    nullptr, // filter_enable
    nullptr, // filter_disable
};
