/*
 * Vector row walker for the small-window filters (include only from
 * *_sse41.cpp files). A row of w >= 16 pixels is covered by groups of
 * eight: the first at column 0, the last at w - 8, the others between
 * (the last inner group may overlap its neighbour). Loads at a column
 * offset that would leave the image replicate the edge pixel by a byte
 * shuffle, so the edge groups give what clamped scalar code gives.
 */
#ifndef VZ_SSE_ROWS_H
#define VZ_SSE_ROWS_H

#include <smmintrin.h>

#include <stdint.h>

#include <type_traits>

enum { VZ_GRP_LEFT = 0, VZ_GRP_MID = 1, VZ_GRP_RIGHT = 2 };

/* Eight samples of row starting at column x + off (|off| <= 2), columns
 * clamped into 0 .. w-1; the group is the first (x = 0) or last (x = w-8)
 * one for VZ_GRP_LEFT / VZ_GRP_RIGHT. */
template <int MODE>
static inline __m128i vz_ld_off(const uint16_t *row, int x, int off)
{
    if (MODE == VZ_GRP_LEFT && off < 0) {
        const __m128i m = off == -1 ? _mm_setr_epi8(0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13)
                                    : _mm_setr_epi8(0, 1, 0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
        return _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)row), m);
    }
    if (MODE == VZ_GRP_RIGHT && off > 0) {
        const __m128i m = off == 1 ? _mm_setr_epi8(2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 14, 15)
                                   : _mm_setr_epi8(4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 14, 15, 14, 15);
        return _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(row + x)), m);
    }
    return _mm_loadu_si128((const __m128i *)(row + x + off));
}

/* Calls g(std::integral_constant<int, MODE>(), x) for every group of a row
 * of width w >= 16 with a window radius r <= 2. */
template <class G>
static inline void vz_row_groups(int w, int r, G g)
{
    g(std::integral_constant<int, VZ_GRP_LEFT>(), 0);
    for (int x = 8; x < w - 8; x += 8) {
        int xi = x < w - 16 ? x : w - 16;
        xi = xi < r ? r : xi;
        g(std::integral_constant<int, VZ_GRP_MID>(), xi);
    }
    g(std::integral_constant<int, VZ_GRP_RIGHT>(), w - 8);
}

#endif
