// The Sony / IMX570 driver's operations table (rows "Q1", "Q2", "Q3" and
// "Q570V4") and its slots that keep no logic of their own: frames of the
// driver's own (none), gray frames taken from the caller, the reserved
// slots.
#include "drv/vz_drv_registry.h"
#include "vz_imx.h"

extern "C" {

// The sub-frame cache of the EPC driver has no counterpart here.
int _imx_feature_bfps_need_data(vezor_drv_t *, uint8_t *, uint32_t, uint32_t,
                                vezor_frame_info_t *)
{
    return 0;
}

// Gray (ambient-light) frames are taken out of the caller's frames; the
// driver keeps nothing of them.
int imx_frame_raw_proc(vezor_drv_t *, uint8_t *buf, uint32_t, uint32_t n, vezor_frame_info_t *info)
{
    if (n != 1 || !buf || !info)
        return 0;
    return (info->frame_format & 0xFF) == FRAME_FMT_GRAY ? VZ_DRV_FRAMES_TAKEN : 0;
}

int imx_reserved0(vezor_drv_t *, uint32_t, uint32_t) { return 0; }

int imx_reserved1(vezor_drv_t *) { return 1; }

} // extern "C"

extern const vezor_drv_ops_t imx_drv_ops = {
    imx_init,
    imx_uninit,
    imx_frame_get_info,
    imx_frame_decode,
    _imx_feature_bfps_need_data,
    imx_frame_raw_proc,
    imx_drv_lens_param_get,
    imx_len_bin_param_get,
    imx_calib_freq_list_get,
    imx_use_case_list,
    imx_use_case_set,
    imx_use_case_get_cur,
    imx_on_cap_state,
    imx_on_update_fps,
    imx_on_update_intg_time,
    imx_on_update_frame_format,
    imx_on_update_mod_freq,
    imx_on_update_ambient_light_coeff,
    imx_on_update_roi,
    imx_calib_load,
    imx_reserved0,
    imx_reserved1,
    imx_filter_enable,
    imx_filter_disable,
};
