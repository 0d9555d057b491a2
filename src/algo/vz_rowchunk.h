/*
 * Row walker of the vector neighbourhood filters: a row is cut into chunks
 * of columns; for each chunk a column pass fills small per-column arrays
 * (sorted triples, column maxima, column sums) for the chunk and R columns
 * either side, clamped at the image edges; the output pass then reads them
 * with unaligned loads. Each column value is thus formed once, not once per
 * neighbour. Needs w >= 8; the arrays hold VZ_CHUNK + 8 + 2R entries.
 */
#ifndef VZ_ROWCHUNK_H
#define VZ_ROWCHUNK_H

#include <stddef.h>

#define VZ_CHUNK 512

/* colv(col, idx): column group col .. col+7 into array entries idx .. idx+7.
 * copy(dst_idx, src_idx): entry of a clamped column outside the image.
 * outv(x, idx): output group x .. x+7, whose column x sits at entry idx.
 * The last group of a chunk may overlap the one before it. */
template <int R, class ColV, class Copy, class OutV>
static inline void vz_row_chunks(int w, ColV colv, Copy copy, OutV outv)
{
    for (int c0 = 0; c0 < w;) {
        const int c1 = (w - c0 <= VZ_CHUNK + 8) ? w : c0 + VZ_CHUNK;
        const int a = c0 - R < 0 ? 0 : c0 - R;
        const int b = c1 - 1 + R > w - 1 ? w - 1 : c1 - 1 + R;
        const int off = R - c0; /* entry of column c: c + off */
        // The left edge entries are written right after their column, long
        // before the output pass reads them: a narrow store read back soon
        // by a wide load would stall the load.
        int col = a;
        colv(col, col + off);
        for (int k = 1; k <= R; k++)
            if (c0 - k < 0)
                copy(-k + off, off);
        for (col += 8; col + 8 <= b + 1; col += 8)
            colv(col, col + off);
        if (col <= b)
            colv(b - 7, b - 7 + off);
        for (int k = 1; k <= R; k++)
            if (c1 - 1 + k > w - 1)
                copy(w - 1 + k + off, w - 1 + off);
        int x = c0;
        for (; x + 8 <= c1; x += 8)
            outv(x, x + off);
        if (x < c1)
            outv(c1 - 8, c1 - 8 + off);
        c0 = c1;
    }
}

/* Scalar reference walk of a 3x3 filter over rows y0..y1-1 with clamped
 * edges: px(top, mid, bottom, x_left, x, x_right) gives one output pixel. */
template <class T, class Px>
static inline void vz_rows_k3_clamped(T *dst, const T *src, int w, int h, int y0, int y1, Px px)
{
    for (int y = y0; y < y1; y++) {
        const T *t = src + (size_t)(y > 0 ? y - 1 : 0) * (size_t)w;
        const T *m = src + (size_t)y * (size_t)w;
        const T *b = src + (size_t)(y < h - 1 ? y + 1 : h - 1) * (size_t)w;
        T *d = dst + (size_t)y * (size_t)w;
        for (int x = 0; x < w; x++)
            d[x] = px(t, m, b, x > 0 ? x - 1 : 0, x, x < w - 1 ? x + 1 : w - 1);
    }
}

#endif
