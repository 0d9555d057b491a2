// Size checks for calibration data from files.
#include "calib/vz_param_check.h"

#include <sys/stat.h>

#include "base/vz_util.h"

extern "C" {

// Nonzero when n is at most k values per pixel of a w by h image; for example n 7, k 2, w 2, h 2
// gives 8 >= 7, so 1.
int vz_param_count_le(uint64_t n, uint64_t k, uint64_t w, uint64_t h)
{
    // k * w * h needs up to 130 bits for k <= 4.
    return (unsigned __int128)k * w * h >= (unsigned __int128)n;
}

// Computes head plus count records, each record being w*h pixels of px_bytes plus rec_extra.
// Returns 0 and leaves *out untouched when any step overflows 64 bits. For example head 16, count
// 3, w 4, h 2, px_bytes 4, rec_extra 8 gives records of 40 bytes and 136 in all.
int vz_param_records_bytes(uint64_t head, uint64_t count, uint64_t w, uint64_t h,
                           uint64_t px_bytes, uint64_t rec_extra, uint64_t *out)
{
    uint64_t rec, all;
    if (!vz_mul_u64(w, h, &rec) || !vz_mul_u64(rec, px_bytes, &rec) ||
        !vz_add_u64(rec, rec_extra, &rec) || !vz_mul_u64(rec, count, &all) ||
        !vz_add_u64(all, head, &all))
        return 0;
    *out = all;
    return 1;
}

// exact requires have to equal the computed size, otherwise have must be at least that size; a
// size that overflows never fits.
int vz_param_payload_fits(uint64_t have, uint64_t head, uint64_t count, uint64_t w, uint64_t h,
                          uint64_t px_bytes, uint64_t rec_extra, int exact)
{
    uint64_t need;
    if (!vz_param_records_bytes(head, count, w, h, px_bytes, rec_extra, &need))
        return 0;
    return exact ? have == need : have >= need;
}

// Bytes from the current position to the end of a regular file. UINT64_MAX stands for unknown
// (null stream, failed fstat or ftello, not a regular file), so a comparison against it sets no
// limit. A position past the end gives 0.
uint64_t vz_param_bytes_left(FILE *fp)
{
    struct stat st;
    if (!fp || fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode))
        return UINT64_MAX;
    const off_t pos = ftello(fp);
    if (pos < 0 || pos > st.st_size)
        return pos < 0 ? UINT64_MAX : 0;
    return (uint64_t)(st.st_size - pos);
}

// Checks that the counts fit the image (at most 2 gradient and 4 reflect floats per pixel), that
// size equals 220 plus the arrays and that the arrays fit in avail. Returns 1 with *arrays set if
// all hold; -1 when only the size field disagrees; 0 otherwise. For example n_grad 10 and
// n_reflect 6 give 64 bytes, so size must be 284.
int vz_param_len_bin_check(const vezor_param_len_bin_t *hdr, uint64_t avail, uint64_t *arrays)
{
    const uint64_t n_grad = hdr->n_grad, n_reflect = hdr->n_reflect;
    if (!vz_param_count_le(n_grad, 2, hdr->img_w, hdr->img_h) ||
        !vz_param_count_le(n_reflect, 4, hdr->img_w, hdr->img_h))
        return 0;
    const uint64_t bytes = 4 * (n_grad + n_reflect); // < 2^35
    if ((uint64_t)hdr->size != 220 + bytes)
        return -1;
    if (bytes > avail)
        return 0;
    *arrays = bytes;
    return 1;
}

float *vz_param_len_bin_grad(const vezor_param_len_bin_t *m)
{
    // The gradient floats begin right after the fixed header.
    return m ? (float *)((uint8_t *)m + VZ_PARAM_LEN_HDR_SIZE) : nullptr;
}

float *vz_param_len_bin_reflect(const vezor_param_len_bin_t *m)
{
    // The reflect floats follow the n_grad gradient floats.
    return m ? vz_param_len_bin_grad(m) + m->n_grad : nullptr;
}

float *vz_param_len_bin_plane(const vezor_param_len_bin_t *m)
{
    // Needs a nonempty image whose w*h floats fit within the gradient array; the plane shares the
    // gradient array's start.
    if (!m || m->img_w == 0 || m->img_h == 0 || (uint64_t)m->img_w * m->img_h > m->n_grad)
        return nullptr;
    return vz_param_len_bin_grad(m);
}

} // extern "C"
