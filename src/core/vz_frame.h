/*
 * The core's frame decode and point-cloud steps that more than one public
 * family uses (getters, point clouds, lens calibration). Internal.
 */
#ifndef VZ_FRAME_H
#define VZ_FRAME_H

#include <stdint.h>

#include "vezor.h"

/*
 * Decodes a raw frame through the device's driver into len 16-bit values
 * (info null: the device's current frame information) and appends a
 * decoded distance or gray image to the recording when asked. Values
 * written, or 0 (ERROR logged) for a short raw frame or a failed decode.
 */
int _vezor_frame_get_u16(vezor_dev_t *dev, uint16_t *dst, int len, uint32_t mode,
                         const uint8_t *raw, int raw_len, const vezor_frame_info_t *info);

/*
 * Point cloud of a w x h distance image (floats in metres, or 16-bit
 * millimetres): z only, x y z, or x y z and fourth[i] per pixel, with the
 * caller's lens or the driver's, and the per-pixel correction of the
 * driver's lens model when the device's en_3d_calib is on. w x h, or 0
 * (ERROR logged) for a short output, no lens parameters or a failed
 * computation. The caller counts the call in progress.
 */
int _vezor_frame_get_pcl_ex(vezor_dev_t *dev, float *out, int out_len, const void *dist,
                            bool is_f32, const uint32_t *fourth, bool z_only, bool dist_is_z,
                            int w, int h, const vezor_len_param_t *lens);

#endif
