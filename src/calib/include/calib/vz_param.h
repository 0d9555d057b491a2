/*
 * Calibration parameter files and lens files.
 *
 * A parameter file is a 1202-byte header (vezor_param_t) followed by up to
 * 99 blocks. Current files (format version 140 and later, magic "VZP1")
 * frame each block with a 5-byte {type, data size} header and carry the
 * total block size and a Fletcher-16 over all blocks; old files (139 and
 * earlier, magic 1000) frame every block with a 42-byte DRNU unit header.
 * vezor_param_open_file verifies all of it and indexes the blocks; what the
 * blocks mean is the calibration loaders' business.
 *
 * All values are little-endian and unaligned; the packed records below are
 * the bytes as stored (the library targets little-endian x86 only).
 */
#ifndef VZ_PARAM_H
#define VZ_PARAM_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "algo/vz_lens.h"
#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VZ_PARAM_HDR_SIZE 1202
#define VZ_PARAM_MAX_BLKS 99
#define VZ_PARAM_VER_VZP1 140       /* first format version of the current layout */
#define VZ_PARAM_OLD_MAGIC 1000u
#define VZ_PARAM_BLK_HDR_SIZE 5     /* par_dev_hdr: u8 type, u32 data size */
#define VZ_PARAM_UNIT_HDR_SIZE 42   /* blk_unit_hdr of old files */
#define VZ_PARAM_MAX_TOTAL (1u << 30)

/* Block types */
#define VZ_PARAM_BLK_DRNU_REF 1   /* DRNU reference captures of one frequency */
#define VZ_PARAM_BLK_DRNU_TBL 3   /* finished DRNU table of one frequency */
#define VZ_PARAM_BLK_LENS 4       /* binary lens model */
#define VZ_PARAM_BLK_TEMP_SAMPLE 5 /* temperature calibration samples */
#define VZ_PARAM_BLK_TEMP_COEF 6  /* temperature coefficients */

#define VZ_PARAM_DRNU_DESC_OLD 42 /* DRNU block header bytes, data version <= 141 */
#define VZ_PARAM_DRNU_DESC_EXT 90 /* data version >= 142 */
#define VZ_PARAM_TEMP_HDR_SIZE 30 /* temperature block header (5 + 25) */
#define VZ_PARAM_LEN_HDR_SIZE 225 /* binary lens model header */

#pragma pack(push, 1)

/* Header of a calibration parameter file (1202 bytes). */
typedef struct vezor_param {
    uint8_t ver;          /*    0 format version: >= 140 current layout */
    uint32_t ts;          /*    1 calibration time stamp */
    uint8_t magic[4];     /*    5 "VZP1", or the u32 1000 in old files */
    uint8_t rsv0[4];      /*    9 */
    uint8_t data_ver;     /*   13 data version (block description layout) */
    uint8_t rsv1[4];      /*   14 */
    uint16_t hdr_cksum;   /*   18 Fletcher-16 of bytes 20..1187 */
    char name[64];        /*   20 NUL-terminated text */
    double cx, cy;        /*   84 principal point, pixels */
    double fx, fy;        /*  100 focal lengths, pixels */
    double dcoef[5];      /*  116 distortion coefficients */
    uint32_t img_w;       /*  156 image size of the lens values */
    uint32_t img_h;       /*  160 */
    uint8_t rsv2[1024];   /*  164 */
    uint32_t pkg_ts;      /* 1188 package time stamp */
    uint32_t blk_cnt;     /* 1192 number of blocks, at most 99 */
    uint32_t blk_size;    /* 1196 all blocks with their 5-byte headers (0: not given) */
    uint16_t blk_cksum;   /* 1200 Fletcher-16 over all blocks in file order */
} vezor_param_t;

/* One block table entry: the block's type and its whole size, header included. */
typedef struct vezor_param_blk {
    uint8_t type;
    uint32_t size;
} vezor_param_blk_t;

/* Binary lens model: 225-byte header, then n_grad and n_reflect floats. */
typedef struct vezor_param_len_bin {
    uint8_t type;         /*   0 4 inside a parameter file */
    uint32_t size;        /*   1 bytes after these 5: 220 + 4*(n_grad + n_reflect) */
    uint8_t rsv0[64];     /*   5 */
    float cx, cy;         /*  69 */
    float fx, fy;         /*  77 */
    float dcoef[16];      /*  85 */
    uint32_t img_w;       /* 149 */
    uint32_t img_h;       /* 153 */
    uint8_t n_dcoef;      /* 157 */
    uint8_t rsv1[11];     /* 158 */
    uint32_t n_grad;      /* 169 first array, at most 2*w*h elements */
    uint32_t n_reflect;   /* 173 second array, at most 4*w*h elements */
    uint8_t rsv2[48];     /* 177 */
} vezor_param_len_bin_t;  /* the arrays follow at byte 225 */

#pragma pack(pop)

/* Room of a parameter file name: the whole path prefix (255 characters),
 * "vezor_param_<u32>.bin" and the NUL, with some to spare. */
#define VZ_PARAM_FNAME_ROOM 320

/* An open, verified parameter file and its block table. */
typedef struct vezor_param_file {
    char fname[VZ_PARAM_FNAME_ROOM]; /* names that do not fit are refused */
    FILE *fp;                                    /* positioned after the last block once open */
    vezor_param_t hdr;
    vezor_param_blk_t blk[VZ_PARAM_MAX_BLKS];    /* hdr.blk_cnt entries */
    int32_t blk_ofs[VZ_PARAM_MAX_BLKS];          /* file position of each block's first byte */
    uint8_t opened;
} vezor_param_file_t;

/*
 * Opens and verifies a parameter file: header magic and checksum, lens
 * range, block count and total size, every block's framing, the block
 * checksum. Every entry of the table then lies inside the file. The record
 * is cleared first, so closing after a failed open does nothing.
 */
VZ_API bool vezor_param_open_file(vezor_param_file_t *pf, const char *fname);
VZ_API void vezor_param_close(vezor_param_file_t *pf);

/* Text lens file: cx cy fx fy, up to 14 coefficients, width height.
 * 1 and *out filled whole, or 0 and *out untouched. */
VZ_API int vezor_param_len_load_2d_file(vz_calib_len_param_t *out, const char *fname);

/* Binary lens model from the current position of fp (not closed) or from a
 * file; null on failure. Free with vezor_param_len_unload. */
VZ_API vezor_param_len_bin_t *vezor_param_len_load_bin_fp(FILE *fp);
VZ_API vezor_param_len_bin_t *vezor_param_len_load_bin_file(const char *fname);
VZ_API void vezor_param_len_unload(vezor_param_len_bin_t *m);

#ifdef __cplusplus
}
#endif

#endif
