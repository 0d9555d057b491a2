// Fletcher-16 of the stream headers, calibration files and gray caches.
#include "base/vz_wire.h"

#include <stddef.h>

// Bytes that can be summed in 32 bits before sum2 must be reduced:
// 255 * n * (n + 1) / 2 + 255 * (n + 1) stays below 2^32 for n <= 5802.
static const size_t HASH16_BLOCK = 5800;

uint16_t vz_stream_hash16(const void *data, int len, uint16_t seed)
{
    if (len < 1 || !data)
        return seed;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t left = static_cast<size_t>(len);
    uint32_t s1 = seed & 0xFFu, s2 = seed >> 8;
    while (left) {
        size_t n = left < HASH16_BLOCK ? left : HASH16_BLOCK;
        left -= n;
        while (n--) {
            s1 += *p++;
            s2 += s1;
        }
        s1 %= 255;
        s2 %= 255;
    }
    return static_cast<uint16_t>((s2 << 8) | s1);
}
