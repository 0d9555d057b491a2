/*
 * EPC calibration model: the per-frequency DRNU correction (global linear
 * and wiggling models, a per-pixel slope/offset table), the temperature
 * coefficients and the binary lens model, filled from a calibration
 * parameter file by calib_load. A type 3 block carries a finished table;
 * a type 1 block carries reference captures that calib_drnu_result_calc
 * fits.
 *
 * The record is not locked: callers serialise access to it.
 */
#ifndef VZ_CALIB_EPC_H
#define VZ_CALIB_EPC_H

#include <stdbool.h>
#include <stdint.h>

#include "calib/vz_param.h"
#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest width and height a DRNU block may claim (the sensors are 320 x
 * 240 and 640 x 480); the fitting also needs both to be at least 5, for its
 * 5 x 5 centre window. */
#define CALIB_DRNU_MAX_DIM 4096u
#define CALIB_DRNU_MIN_FIT_DIM 5u
#define CALIB_TEMP_COEF_MAX 16
/* Unambiguous range numerator in mm*Hz: half of 299792448 m/s. */
#define CALIB_RANGE_MM_HZ 149896224000.0

#pragma pack(push, 1)

/* DRNU block description as stored (37 bytes), defaults applied. */
typedef struct calib_drnu_desc {
    uint32_t freq;     /* Hz */
    uint32_t f9;       /* carried unchanged */
    uint32_t f13;      /* old data: reference distance in cm, as a float's bits */
    uint32_t intg;     /* integration time */
    int16_t t_cb;      /* calibration temperatures, 0.1 degC (sensor board) */
    int16_t t_ib;      /* (illumination board) */
    int8_t nref;       /* number of reference captures */
    uint8_t fps;
    uint8_t flag1, flag2;
    uint8_t flag3;     /* 1: reference distances along the optical axis */
    uint32_t w, h;
    uint32_t scale;    /* phase scale of the reference data */
} calib_drnu_desc_t;

/* Result description (48 bytes, as stored after the block description of a
 * type 3 block). */
typedef struct calib_drnu_rdesc {
    int32_t gscale;    /* global slope * 1000 */
    int32_t goffset;   /* global offset, mm */
    float wig_amp;     /* wiggling model: ofs + amp * sin(omega * d + pha) */
    float wig_omega;
    float wig_pha;
    float wig_ofs;
    uint8_t rsv[24];
} calib_drnu_rdesc_t;

/* Temperature description: bytes 5..29 of a type 5 or 6 block (25 bytes). */
typedef struct calib_temp_desc {
    uint16_t f5;
    uint32_t freq;
    uint8_t f11[4];
    int16_t tenv;      /* 0.1 degC */
    uint16_t cnt;
    uint8_t fps;
    uint16_t roi[4];
    uint16_t intg;
} calib_temp_desc_t;

#pragma pack(pop)

typedef struct calib_drnu_result {
    calib_drnu_desc_t desc;
    uint8_t roi_applied;
    vezor_param_roi_t roi;
    calib_drnu_rdesc_t rdesc;
    /* Plane 0: w*h per-pixel slopes; plane 1: w*h offsets (mm); row-major,
     * rows in the sensor's readout order. At least 2*w*h floats. After a cut
     * plane 1 starts at w*h / bx / by (calib_drnu_result_offsets). Owned.
     * Null: no calibration. */
    float *tbl;
    calib_temp_desc_t tdesc;
    float tcoef[CALIB_TEMP_COEF_MAX];    /* phase units per degC */
    float tcoef_mm[CALIB_TEMP_COEF_MAX]; /* mm per degC */
    uint32_t tcoef_cnt;                  /* 0: none loaded */
    vezor_param_len_bin_t *lens;         /* owned, may be null */
} calib_drnu_result_t;

/* A type 1 block on its way to the fitting. */
typedef struct calib_blk {
    const vezor_param_t *hdr;  /* file and data versions */
    calib_drnu_desc_t desc;
    uint8_t *data;             /* reference records; rewritten in place by the fit */
    uint8_t conv;              /* convert axial distances to ray lengths */
    double cx, cy, fx, fy;     /* extended description (data version >= 142) */
    uint64_t data_len;         /* bytes at data: the fit reads no further */
} calib_blk_t;

/* Loaded frequency (> 0); -1 unreadable file or block; -2 no DRNU block of
 * freq (0: any). freq_list (capacity *freq_cnt) receives the frequencies of
 * all DRNU blocks; *freq_cnt the number written. */
VZ_API int32_t calib_load(const char *fname, uint32_t freq, calib_drnu_result_t *res,
                          uint32_t *freq_list, int32_t *freq_cnt);

VZ_API void calib_drnu_result_init(calib_drnu_result_t *res);
VZ_API void calib_drnu_result_unload(calib_drnu_result_t *res);
VZ_API void calib_drnu_result_free(calib_drnu_result_t *res);
VZ_API uint32_t calib_drnu_result_match(const calib_drnu_result_t *res,
                                        const vezor_param_roi_t *roi);
/* Cuts the table to roi with its binning, once. The table and the cut are
 * in the sensor's row order; the ROI's rows and the binning blocks are image
 * rows. */
VZ_API bool calib_drnu_result_apply_roi(calib_drnu_result_t *res, const vezor_param_roi_t *roi);
/* Plane 1 (the per-pixel offsets) of the table: at w*h of the stored size,
 * and after a cut at w*h / bx / by, where the cut puts it. Null without a
 * table. */
const float *calib_drnu_result_offsets(const calib_drnu_result_t *res);
VZ_API void calib_blk_data_free(calib_blk_t *blk);
/* Even h: the first h/2 rows of src go to dst rows h-2, h-4, ..., 0, the
 * others to rows 1, 3, ..., h-1. */
VZ_API void calib_unsort_rows(uint16_t *dst, const uint16_t *src, int32_t w, int32_t h);

/* Fits a type 1 block into res (table, global and wiggling models). */
VZ_API bool calib_drnu_result_calc(const calib_blk_t *blk, calib_drnu_result_t *res);

/* Unambiguous range in mm of freq (converted to float first), as a float. */
float calib_range_mm(uint32_t freq);

#ifdef __cplusplus
}
#endif

#endif
