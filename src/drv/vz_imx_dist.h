/*
 * Row loops of the IMX570 packed layouts, scalar and SSE4.1 (picked once by
 * the CPU check); both give the same results to the bit. Groups of four
 * pixels; p[] / px, py point at packed planes (three 16-bit words per four
 * values).
 */
#ifndef VZ_IMX_DIST_H
#define VZ_IMX_DIST_H

#include <stddef.h>
#include <stdint.h>

#include "vz_imx_dist_px.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Path of the loops below: 0 by the CPU check and the measured choice per
 * member, 1 scalar, 2 SSE4.1 where the CPU has it (tests and benchmarks). */
void imx_dist_force_path(int path);

/* One slot from an x and a y plane. */
void imx_dist_qi(const imx_slot_t *s, uint16_t *dist, uint32_t *amp, const uint8_t *px,
                 const uint8_t *py, size_t groups);
void imx_dist_qi_scalar(const imx_slot_t *s, uint16_t *dist, uint32_t *amp, const uint8_t *px,
                        const uint8_t *py, size_t groups);
void imx_dist_qi_sse41(const imx_slot_t *s, uint16_t *dist, uint32_t *amp, const uint8_t *px,
                       const uint8_t *py, size_t groups);

/* Two slots, slot 0 from (p[0], p[1]), slot 1 from (p[2], p[3]), unwrapped. */
void imx_dist_dfreq(const imx_slot_t *s0, const imx_slot_t *s1, uint16_t *dist, uint32_t *amp,
                    const uint8_t *const p[4], size_t groups);
void imx_dist_dfreq_scalar(const imx_slot_t *s0, const imx_slot_t *s1, uint16_t *dist,
                           uint32_t *amp, const uint8_t *const p[4], size_t groups);
void imx_dist_dfreq_sse41(const imx_slot_t *s0, const imx_slot_t *s1, uint16_t *dist,
                          uint32_t *amp, const uint8_t *const p[4], size_t groups);

/* HDR: first exposure from (p[0], p[1]), second from (p[2], p[3]). */
void imx_dist_hdr(const imx_slot_t *s, uint16_t *dist, uint32_t *amp, const uint8_t *const p[4],
                  size_t groups);
void imx_dist_hdr_scalar(const imx_slot_t *s, uint16_t *dist, uint32_t *amp,
                         const uint8_t *const p[4], size_t groups);
void imx_dist_hdr_sse41(const imx_slot_t *s, uint16_t *dist, uint32_t *amp,
                        const uint8_t *const p[4], size_t groups);

/* The amplitude mask of a distance decode: img[i] = 0 where amp[i] = 0. */
void imx_amp_mask(uint16_t *img, const uint32_t *amp, size_t n);
void imx_amp_mask_scalar(uint16_t *img, const uint32_t *amp, size_t n);
void imx_amp_mask_sse41(uint16_t *img, const uint32_t *amp, size_t n);

#ifdef __cplusplus
}
#endif

#endif
