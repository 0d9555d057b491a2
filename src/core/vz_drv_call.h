/*
 * The one place the core calls a chip driver: one function per slot of the
 * driver table, given the device's handle (its row is p->drv). A null
 * handle, a handle without a row, or a row whose slot is empty gives the
 * slot's failure value (false / negative / 0 / null as the table notes) and
 * an empty notification does nothing; no slot is called anywhere else.
 *
 * Each call holds the handle's state lock for the slot's run, exclusively
 * or shared as vz_drv_call.cpp sets out; callers hold no lock of the core
 * when they call.
 */
#ifndef VZ_DRV_CALL_H
#define VZ_DRV_CALL_H

#include <stdbool.h>
#include <stdint.h>

#include "core/vz_drv.h"

struct vezor_dev_priv_t;

bool vz_drv_init(vezor_dev_priv_t *p, vezor_dev_t *dev);
void vz_drv_uninit(vezor_dev_priv_t *p);
bool vz_drv_frame_get_info(vezor_dev_priv_t *p, vezor_frame_info_t *info,
                           const vz_frame_desc_t *desc, const uint8_t *data, uint32_t len);
int vz_drv_frame_decode(vezor_dev_priv_t *p, void *dst, uint32_t dst_bytes, uint32_t mode,
                        const uint8_t *src, uint32_t src_len, const vezor_frame_info_t *info);
int vz_drv_need_data(vezor_dev_priv_t *p, uint8_t *buf, uint32_t buf_bytes, uint32_t n,
                     vezor_frame_info_t *info);
int vz_drv_frame_raw_proc(vezor_dev_priv_t *p, uint8_t *buf, uint32_t buf_bytes, uint32_t n,
                          vezor_frame_info_t *info);
bool vz_drv_lens_param_get(vezor_dev_priv_t *p, vz_calib_len_param_t *out, uint32_t w,
                           uint32_t h);
const vezor_param_len_bin_t *vz_drv_len_bin_param_get(vezor_dev_priv_t *p);
uint32_t vz_drv_calib_freq_list_get(vezor_dev_priv_t *p, uint32_t *list, uint32_t *count);
int vz_drv_use_case_list(vezor_dev_priv_t *p, vezor_use_case_info_t *out, uint8_t n);
int vz_drv_use_case_set(vezor_dev_priv_t *p, int uid);
int vz_drv_use_case_get_cur(vezor_dev_priv_t *p, vezor_use_case_info_t *out);
void vz_drv_on_cap_state(vezor_dev_priv_t *p, uint8_t started);
void vz_drv_on_update_fps(vezor_dev_priv_t *p, uint32_t fps);
void vz_drv_on_update_intg_time(vezor_dev_priv_t *p, uint32_t value, uint8_t which);
void vz_drv_on_update_frame_format(vezor_dev_priv_t *p, uint32_t format);
void vz_drv_on_update_mod_freq(vezor_dev_priv_t *p, uint32_t f0, uint32_t f1);
/* Whether the row takes frequency notifications: the core keeps a dual
 * frequency pair only for a driver that does. No lock: the table is const. */
bool vz_drv_has_mod_freq(const vezor_dev_priv_t *p);
void vz_drv_on_update_ambient_light_coeff(vezor_dev_priv_t *p, uint16_t coeff);
void vz_drv_on_update_roi(vezor_dev_priv_t *p, const vezor_param_roi_t *roi);
int vz_drv_calib_load(vezor_dev_priv_t *p);
bool vz_drv_filter_enable(vezor_dev_priv_t *p, vezor_filter_id_e id,
                          const vezor_filter_args_u *args);
bool vz_drv_filter_disable(vezor_dev_priv_t *p, vezor_filter_id_e id);

#endif
