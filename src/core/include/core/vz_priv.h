/*
 * What the chip drivers may ask of an open device's private handle. Each
 * takes the public record; a null record or one without handle gives 0 or
 * null.
 */
#ifndef VZ_PRIV_H
#define VZ_PRIV_H

#include <stdint.h>

#include "algo/vz_lens.h"
#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "<path prefix>vezor_param_<parameter id>.bin" into buf (at most size - 2
 * characters, terminated); buf, or null for a device that is not open, a
 * null buf or a size below 2. */
VZ_API char *vz_priv_get_param_absolute_name(vezor_dev_t *dev, char *buf, int size);
/* Frame rate (frames per second). */
VZ_API uint32_t vz_priv_get_fps(vezor_dev_t *dev);
/* Parameter id: names the calibration parameter file. */
VZ_API uint32_t vz_priv_get_param_id(vezor_dev_t *dev);
/* Current frame format (FRAME_FMT_*). */
VZ_API uint32_t vz_priv_get_fmt(vezor_dev_t *dev);
/* The device's lens undistortion map, owned by the handle. */
VZ_API vz_calib_len_map_t *vz_priv_get_len_calib_handle(vezor_dev_t *dev);

#ifdef __cplusplus
}
#endif

#endif
