// The core's calls into a chip driver, each with its slot's failure value.
#include "vz_drv_call.h"

namespace {

// The row's table when the slot is filled, else null.
template <class Slot> const vezor_drv_ops_t *filled(const vezor_drv_t *drv, Slot vezor_drv_ops_t::*slot)
{
    return drv && drv->ops && drv->ops->*slot ? drv->ops : nullptr;
}

// Arguments the core always passes: calib_load at open, the lens model's
// last argument, the frequency notification's flag.
constexpr uint32_t k_calib_load_args[3] = {0, 0, 2};
constexpr uint32_t k_lens_param_zero = 0;
constexpr uint32_t k_mod_freq_flag = 0;

} // namespace

bool vz_drv_init(vezor_drv_t *drv, vezor_dev_t *dev)
{
    const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::init);
    return ops && ops->init(drv, dev);
}

void vz_drv_uninit(vezor_drv_t *drv)
{
    if (const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::uninit))
        ops->uninit(drv);
}

bool vz_drv_frame_get_info(vezor_drv_t *drv, vezor_frame_info_t *info, const vz_frame_desc_t *desc,
                           const uint8_t *data, uint32_t len)
{
    const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::frame_get_info);
    return ops && ops->frame_get_info(drv, info, desc, data, len);
}

int vz_drv_frame_decode(vezor_drv_t *drv, void *dst, uint32_t dst_bytes, uint32_t mode,
                        const uint8_t *src, uint32_t src_len, const vezor_frame_info_t *info)
{
    const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::frame_decode);
    return ops ? ops->frame_decode(drv, dst, dst_bytes, mode, src, src_len, info) : -1;
}

int vz_drv_need_data(vezor_drv_t *drv, uint8_t *buf, uint32_t buf_bytes, uint32_t n,
                     vezor_frame_info_t *info)
{
    const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::need_data);
    return ops ? ops->need_data(drv, buf, buf_bytes, n, info) : 0;
}

int vz_drv_frame_raw_proc(vezor_drv_t *drv, uint8_t *buf, uint32_t buf_bytes, uint32_t n,
                          vezor_frame_info_t *info)
{
    const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::frame_raw_proc);
    return ops ? ops->frame_raw_proc(drv, buf, buf_bytes, n, info) : 0;
}

bool vz_drv_lens_param_get(vezor_drv_t *drv, vz_calib_len_param_t *out, uint32_t w, uint32_t h)
{
    const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::lens_param_get);
    return ops && ops->lens_param_get(drv, out, w, h, k_lens_param_zero);
}

const vezor_param_len_bin_t *vz_drv_len_bin_param_get(vezor_drv_t *drv)
{
    const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::len_bin_param_get);
    return ops ? ops->len_bin_param_get(drv) : nullptr;
}

uint32_t vz_drv_calib_freq_list_get(vezor_drv_t *drv, uint32_t *list, uint32_t *count)
{
    const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::calib_freq_list_get);
    return ops ? ops->calib_freq_list_get(drv, list, count) : 0;
}

int vz_drv_use_case_list(vezor_drv_t *drv, vezor_use_case_info_t *out, uint8_t n)
{
    const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::use_case_list);
    return ops ? ops->use_case_list(drv, out, n) : -1;
}

int vz_drv_use_case_set(vezor_drv_t *drv, int uid)
{
    const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::use_case_set);
    return ops ? ops->use_case_set(drv, uid) : -1;
}

int vz_drv_use_case_get_cur(vezor_drv_t *drv, vezor_use_case_info_t *out)
{
    const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::use_case_get_cur);
    return ops ? ops->use_case_get_cur(drv, out) : -1;
}

void vz_drv_on_cap_state(vezor_drv_t *drv, uint8_t started)
{
    if (const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::on_cap_state))
        ops->on_cap_state(drv, started);
}

void vz_drv_on_update_fps(vezor_drv_t *drv, uint32_t fps)
{
    if (const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::on_update_fps))
        ops->on_update_fps(drv, fps);
}

void vz_drv_on_update_intg_time(vezor_drv_t *drv, uint32_t value, uint8_t which)
{
    if (const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::on_update_intg_time))
        ops->on_update_intg_time(drv, value, which);
}

void vz_drv_on_update_frame_format(vezor_drv_t *drv, uint32_t format)
{
    if (const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::on_update_frame_format))
        ops->on_update_frame_format(drv, format);
}

void vz_drv_on_update_mod_freq(vezor_drv_t *drv, uint32_t f0, uint32_t f1)
{
    if (const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::on_update_mod_freq))
        ops->on_update_mod_freq(drv, f0, f1, k_mod_freq_flag);
}

bool vz_drv_has_mod_freq(const vezor_drv_t *drv)
{
    return filled(drv, &vezor_drv_ops_t::on_update_mod_freq) != nullptr;
}

void vz_drv_on_update_ambient_light_coeff(vezor_drv_t *drv, uint16_t coeff)
{
    if (const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::on_update_ambient_light_coeff))
        ops->on_update_ambient_light_coeff(drv, coeff);
}

void vz_drv_on_update_roi(vezor_drv_t *drv, const vezor_param_roi_t *roi)
{
    if (const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::on_update_roi))
        ops->on_update_roi(drv, roi);
}

int vz_drv_calib_load(vezor_drv_t *drv)
{
    const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::calib_load);
    return ops ? ops->calib_load(drv, k_calib_load_args[0], k_calib_load_args[1],
                                 k_calib_load_args[2])
               : -1;
}

bool vz_drv_filter_enable(vezor_drv_t *drv, vezor_filter_id_e id, const vezor_filter_args_u *args)
{
    const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::filter_enable);
    return ops && ops->filter_enable(drv, id, args);
}

bool vz_drv_filter_disable(vezor_drv_t *drv, vezor_filter_id_e id)
{
    const vezor_drv_ops_t *ops = filled(drv, &vezor_drv_ops_t::filter_disable);
    return ops && ops->filter_disable(drv, id);
}
