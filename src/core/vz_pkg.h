/*
 * The calibration package: the 18-byte header shared by the fetch and the
 * packager, and the constants of its frames.
 */
#ifndef VZ_PKG_H
#define VZ_PKG_H

#include <stdint.h>

#define VZ_PKG_HDR_SIZE 18u
#define VZ_PKG_FRAME_SIZE 153600u /* one format-171 frame: 320 x 240 x 16 bits */
#define VZ_PKG_FRAME_FMT 171u
#define VZ_PKG_MAX_SIZE 10485760u /* largest package fetched from a device */
#define VZ_PKG_TMP_ZIP "tmp.zip"

/* The header as stored (little-endian), the layout of PARAM_INFO_CALIB. */
typedef struct {
    uint8_t valid;
    uint8_t flag; /* 1: the data is a zip archive holding the parameter file */
    uint32_t id;
    uint32_t ts;
    uint32_t fsize; /* the whole package, padding included */
    uint32_t dsize; /* the data after the header */
} vz_pkg_hdr_t;

void vz_pkg_hdr_get(vz_pkg_hdr_t *h, const uint8_t b[VZ_PKG_HDR_SIZE]);
void vz_pkg_hdr_put(const vz_pkg_hdr_t *h, uint8_t b[VZ_PKG_HDR_SIZE]);

#endif
