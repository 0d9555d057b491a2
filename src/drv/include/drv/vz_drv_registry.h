/*
 * The chip-driver registry: the rows that tie a product code to a driver
 * table, searched in row order. Library start-up hands vezor_drv_find to the
 * core, which reaches drivers only through the rows it gets back.
 */
#ifndef VZ_DRV_REGISTRY_H
#define VZ_DRV_REGISTRY_H

#include "core/vz_drv.h"
#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VZ_DRV_TABLE_ROWS 10

/* The registry, searched in row order. */
extern vezor_drv_t vezor_drv_table[VZ_DRV_TABLE_ROWS];

extern const vezor_drv_ops_t ti_drv_ops;
extern const vezor_drv_ops_t epc_drv_ops;
extern const vezor_drv_ops_t imx_drv_ops;

/* The TI OP8241 driver's operations (the slots of ti_drv_ops): a fixed
 * 320 x 240 frame of 4-byte pixels decoded without calibration. */
VZ_API bool ti_init(vezor_drv_t *drv, vezor_dev_t *dev);
VZ_API void ti_uninit(vezor_drv_t *drv);
VZ_API bool ti_frame_get_info(vezor_drv_t *drv, vezor_frame_info_t *info,
                              const vz_frame_desc_t *desc, const uint8_t *data, uint32_t len);
VZ_API int ti_frame_decode(vezor_drv_t *drv, void *dst, uint32_t dst_bytes, uint32_t mode,
                           const uint8_t *src, uint32_t src_len, const vezor_frame_info_t *info);
VZ_API int ti_use_case_list(vezor_drv_t *drv, vezor_use_case_info_t *list, uint8_t max);
VZ_API int ti_calib_load(vezor_drv_t *drv, uint32_t a, uint32_t b, uint32_t c);
VZ_API int ti_reserved0(vezor_drv_t *drv, uint32_t a, uint32_t b);
VZ_API int ti_reserved1(vezor_drv_t *drv);

/* The row whose code is the middle dash-separated field of dev's product
 * string; null when none or when the string has fewer than three fields. */
VZ_API vezor_drv_t *vezor_drv_find(vezor_dev_t *dev);

/*
 * Test seam: search 'rows' (n of them) instead of the registry; null or
 * n <= 0 restores the registry. Only the test tree calls this.
 */
void vz_drv_set_rows_for_test(vezor_drv_t *rows, int n);

#ifdef __cplusplus
}
#endif

#endif
