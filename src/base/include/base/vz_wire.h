/*
 * The camera's frame stream on the wire: the 36-byte chunk header, the frame
 * descriptor inside it, their Fletcher-16, and the one builder that writes
 * such headers (the reassembler that reads them is the core's).
 *
 * Wire layout (little-endian, no padding):
 *   header  0 sync FB 98 | 2 counter u16 | 4 chunk length u32 | 8 descriptor
 *           (24) | 32 boundary (bit 0) | 33 flags | 34 Fletcher-16 of 0..33
 *   descr.  0 frame size u32 | 4 frame index u16 | 6 format u16 |
 *           8 format-dependent (12) | 20 data checksum / meta length u32
 */
#ifndef VZ_WIRE_H
#define VZ_WIRE_H

#include <stdint.h>

#include "vezor.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the stream records are read in place: little-endian hosts only"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VZ_STREAM_SYNC 0x98FBu          /* bytes FB 98 in stream order */
#define VZ_STREAM_HDR_SIZE 36
#define VZ_STREAM_CHUNK_MAX 10485759u   /* largest valid chunk length */
#define VZ_STREAM_FRAME_MAX 134217727u  /* largest valid frame size */

#define VZ_STREAM_FR_BOUND 0x01u        /* hdr.fr_bound: chunk begins a new frame */
#define VZ_STREAM_F_CKSUM 0x01u         /* hdr.flags: desc.ext is the data checksum */
#define VZ_STREAM_F_META 0x02u          /* hdr.flags: desc.ext is the meta-data length */

/* Format-dependent descriptor bytes, frame formats below 256. */
typedef struct {
    uint16_t width;    /* 0: the driver's default */
    uint16_t height;   /* 0: the driver's default */
    int16_t cb_temp;   /* tenths of a degree Celsius */
    int16_t ib_temp;   /* tenths of a degree Celsius */
    uint32_t cap_time; /* UTC time of day: bits 0-4 h, 5-10 min, 11-16 s, 17-31 us/64 */
} vz_frame_fmt_lo_t;

/* Format-dependent descriptor bytes, frame formats 256 and above
 * (the fields of vezor_frame_info_t after size, format and index). */
typedef struct {
    uint32_t width;
    uint32_t height;
    uint8_t depth;
    uint8_t pixel_format;
    uint16_t priv_code;
} vz_frame_fmt_hi_t;

typedef struct {
    uint32_t frame_size;
    uint16_t frame_idx;
    uint16_t frame_format;
    union {
        vz_frame_fmt_lo_t lo;
        vz_frame_fmt_hi_t hi;
        uint8_t raw[12];
    } fmt;
    uint32_t ext; /* data checksum (VZ_STREAM_F_CKSUM) or meta length (VZ_STREAM_F_META), else 0 */
} vz_frame_desc_t;

typedef struct {
    uint16_t sync;      /* VZ_STREAM_SYNC */
    uint16_t hdr_idx;   /* +1 per header, modulo 65536 */
    uint32_t chunk_len; /* data bytes after this header */
    vz_frame_desc_t desc;
    uint8_t fr_bound;   /* VZ_STREAM_FR_BOUND */
    uint8_t flags;      /* VZ_STREAM_F_CKSUM | VZ_STREAM_F_META */
    uint16_t hash16;    /* vz_stream_hash16 of bytes 0..33, seed 0 */
} vz_stream_hdr_t;

typedef struct vz_ostream vz_ostream_t;

/* Fletcher-16 (modulus 255). The seed's low byte starts sum1, its high byte
 * sum2, so a running result can be passed on as the seed of the next piece.
 * len < 1 returns the seed. */
VZ_API uint16_t vz_stream_hash16(const void *data, int len, uint16_t seed);

/* ---- header builder, for producers of such a stream ---- */

/* Zeroed builder with the checksum switch off; null when it cannot be allocated. */
VZ_API vz_ostream_t *vz_ostream_create(void);
VZ_API void vz_ostream_destroy(vz_ostream_t *os);
/* Starts a new stream (counter 0, no current frame); keeps the checksum switch. */
VZ_API void vz_ostream_reset(vz_ostream_t *os);
/* Write / read the data-checksum switch byte; get returns cfg. */
VZ_API void vz_ostream_set_cfg(vz_ostream_t *os, const uint8_t *cfg);
VZ_API uint8_t *vz_ostream_get_cfg(vz_ostream_t *os, uint8_t *cfg);
/*
 * Fills hdr for one chunk of len data bytes of the frame desc describes
 * (desc may point at hdr->desc). meta_len > 0 marks meta data and wins over
 * the checksum. Returns len, or -1 for a null hdr or desc, a negative len, or
 * null data while the checksum switch is on.
 */
VZ_API int vz_ostream_mkhdr(vz_ostream_t *os, vz_stream_hdr_t *hdr, const vz_frame_desc_t *desc,
                            const uint8_t *data, int len, int meta_len);

#ifdef __cplusplus
}
#endif

#endif
