// Small pieces the file-reading harnesses share.
#ifndef VZ_FUZZ_UTIL_H
#define VZ_FUZZ_UTIL_H

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "core/vz_stream.h"

// Writes the input to 'path' for readers that take a file name.
static inline bool write_file(const char *path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return false;
    bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

// Rewrites a calibration file's header and body checksums and body length
// (for files of at least a header), so the reader gets past its checks and
// the fuzzer reaches what lies behind them.
static inline void fix_calib_checksums(std::vector<uint8_t> &in)
{
    const size_t tail = in.size() - 1202;
    const uint16_t hc = vz_stream_hash16(in.data() + 20, 1188 - 20, 0);
    const uint16_t bc = vz_stream_hash16(in.data() + 1202, (int)tail, 0);
    in[18] = (uint8_t)hc;
    in[19] = (uint8_t)(hc >> 8);
    for (int i = 0; i < 4; i++)
        in[1196 + i] = (uint8_t)(tail >> (8 * i));
    in[1200] = (uint8_t)bc;
    in[1201] = (uint8_t)(bc >> 8);
}

#endif
