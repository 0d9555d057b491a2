/*
 * Fitting of IMX570 DRNU reference captures (type 1 blocks) into the
 * global distance model, the cyclic-error model and per-pixel lines; used
 * by the mount only.
 */
#ifndef VZ_IMX_CALIB_FIT_H
#define VZ_IMX_CALIB_FIT_H

#include <stdint.h>

#include "vz_imx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct imx_fit_in {
    int slot;
    uint8_t data_ver;          /* of the parameter file header */
    float range;               /* U, mm */
    const calib_drnu_desc_t *desc; /* w and h resolved, at least 5 each */
    const uint8_t *payload;    /* n records of 20 + 2 w h bytes, checked */
    const char *fn;            /* the running mount, whose name its log lines carry */
} imx_fit_in_t;

/*
 * Fits the references into the model's slot (scale, offset, cyclic error)
 * and fills the two w x h work planes (per-pixel slope, offset in mm).
 * *fb_scale and *fb_offset receive the global line, the fallback of pixels
 * without a usable fit. False when the global fit is not finite.
 */
bool imx_calib_fit_refs(vezor_drv_t *row, const imx_fit_in_t *in, float *plane0, float *plane1,
                        float *fb_scale, float *fb_offset);

/* o reduced into (-u, u) toward zero, as repeated subtraction of u would. */
float imx_calib_reduce_offset(float o, float u);

#ifdef __cplusplus
}
#endif

#endif
