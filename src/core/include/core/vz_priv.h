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
/* The device's lens undistortion map, owned by the handle. Other threads'
 * lens calls read it under the handle's lock: a driver replaces it only
 * through vz_priv_len_map_set. */
VZ_API vz_calib_len_map_t *vz_priv_get_len_calib_handle(vezor_dev_t *dev);
/* Builds the map for param (null: no map) aside, then swaps it in under the
 * map's lock, so a lens call in another thread never reads a map being
 * freed; the old map is freed after. Result as vz_calib_len_init_map (0 for
 * a null param); a map that cannot be built leaves none. -22 for a device
 * without handle. */
VZ_API int vz_priv_len_map_set(vezor_dev_t *dev, const vz_calib_len_param_t *param);

#ifdef __cplusplus
}
#endif

#endif
