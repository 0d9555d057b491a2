/*
 * Size checks for calibration data read from files, shared by the
 * parameter file reader and the calibration loaders. Counts, widths,
 * heights and sizes in a file are untrusted: they are checked here in exact
 * 64-bit (or wider) arithmetic against the bytes that are really there
 * before anything is allocated or read.
 */
#ifndef VZ_PARAM_CHECK_H
#define VZ_PARAM_CHECK_H

#include <stdint.h>
#include <stdio.h>

#include "calib/vz_param.h"

#ifdef __cplusplus
extern "C" {
#endif

/* n <= k * w * h, without wrap-around. */
int vz_param_count_le(uint64_t n, uint64_t k, uint64_t w, uint64_t h);

/*
 * Bytes of a payload of 'head' bytes followed by 'count' records of
 * w * h * px_bytes + rec_extra bytes each. False when that does not fit in
 * 64 bits. Examples: a finished DRNU table is (48, 1, w, h, 8, 0); n DRNU
 * reference records are (0, n, w, h, 2, 20); temperature samples are
 * (0, count, 1, 1, 12, 0).
 */
int vz_param_records_bytes(uint64_t head, uint64_t count, uint64_t w, uint64_t h,
                           uint64_t px_bytes, uint64_t rec_extra, uint64_t *out);

/* The payload of 'have' bytes holds the records above: exactly when 'exact',
 * else at least. */
int vz_param_payload_fits(uint64_t have, uint64_t head, uint64_t count, uint64_t w, uint64_t h,
                          uint64_t px_bytes, uint64_t rec_extra, int exact);

/* Bytes of fp from its current position to the end of a regular file;
 * UINT64_MAX when that cannot be told (a pipe). */
uint64_t vz_param_bytes_left(FILE *fp);

/*
 * Checks a binary lens model header against the bytes that may follow it
 * ('avail'): n_grad <= 2*w*h, n_reflect <= 4*w*h, the size field equal to
 * 220 + 4*(n_grad + n_reflect), and the arrays inside 'avail'. Returns 1,
 * 0 for a count out of range or arrays beyond 'avail', -1 for a wrong size
 * field; *arrays receives the bytes of the two arrays.
 */
int vz_param_len_bin_check(const vezor_param_len_bin_t *hdr, uint64_t avail, uint64_t *arrays);

/*
 * The model's per-pixel plane: the first img_w * img_h floats of its first
 * array (4-byte aligned), or null when the model holds fewer elements than
 * pixels. Every user of the plane takes it from here, so none reads past a
 * short array.
 */
float *vz_param_len_bin_plane(const vezor_param_len_bin_t *m);
/* The first array (n_grad floats) and the second (n_reflect floats). */
float *vz_param_len_bin_grad(const vezor_param_len_bin_t *m);
float *vz_param_len_bin_reflect(const vezor_param_len_bin_t *m);

#ifdef __cplusplus
}
#endif

#endif
