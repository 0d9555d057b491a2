// The EPC driver's operations table (product codes "M1" to "M5") and the
// slots that need no state of their own.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "drv/vz_drv_registry.h"
#include "vz_epc.h"

namespace {

// The slot hands bytes; the decoder works on 16-bit samples. A buffer on
// an odd address goes through an aligned copy rather than a misaligned
// read or write.
int frame_decode_slot(vezor_drv_t *drv, void *dst, uint32_t dst_bytes, uint32_t mode,
                      const uint8_t *src, uint32_t src_len, const vezor_frame_info_t *info)
{
    if (!dst || !src)
        return -1;
    const bool src_odd = ((uintptr_t)src & 1) != 0, dst_odd = ((uintptr_t)dst & 1) != 0;
    uint16_t *in = nullptr, *out = nullptr;
    if (src_odd || dst_odd) {
        in = src_odd ? static_cast<uint16_t *>(std::malloc((size_t)src_len + 2)) : nullptr;
        out = dst_odd ? static_cast<uint16_t *>(std::malloc((size_t)dst_bytes + 2)) : nullptr;
        if ((src_odd && !in) || (dst_odd && !out)) {
            VZ_LOGE("[%s]no memory to align a frame of %u bytes\n", src_len);
            std::free(in);
            std::free(out);
            return -1;
        }
        if (in)
            std::memcpy(in, src, src_len);
    }
    const uint16_t *s = in ? in : reinterpret_cast<const uint16_t *>(src);
    uint16_t *d = out ? out : static_cast<uint16_t *>(dst);
    const int r = epc_frame_decode(drv, d, dst_bytes, mode, s, src_len, info);
    if (out && r > 0)
        std::memcpy(dst, out, (size_t)r);
    std::free(in);
    std::free(out);
    return r;
}

} // namespace

extern "C" {

int epc_use_case_list(vezor_drv_t *, vezor_use_case_info_t *, uint8_t) { return 0; }

int epc_reserved0(vezor_drv_t *, uint32_t, uint32_t) { return 0; }

int epc_reserved1(vezor_drv_t *) { return 1; }

} // extern "C"

extern const vezor_drv_ops_t epc_drv_ops = {
    epc_drv_init,
    epc_uninit,
    epc_frame_get_info,
    frame_decode_slot,
    _epc_feature_bfps_need_data,
    epc_frame_raw_proc,
    epc_lens_param_get,
    epc_len_bin_param_get,
    epc_calib_freq_list_get,
    epc_use_case_list,
    nullptr, // use_case_set
    nullptr, // use_case_get_cur
    epc_on_cap_state,
    epc_on_update_fps,
    epc_on_update_intg_time,
    epc_on_update_frame_format,
    epc_on_update_mod_freq,
    epc_on_update_ambient_light_coeff,
    epc_on_update_roi,
    epc_calib_load,
    epc_reserved0,
    epc_reserved1,
    epc_filter_enable,
    epc_filter_disable,
};
