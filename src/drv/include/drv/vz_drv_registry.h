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
