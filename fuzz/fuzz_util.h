// Small pieces the file-reading harnesses share.
#ifndef VZ_FUZZ_UTIL_H
#define VZ_FUZZ_UTIL_H

#include <stdint.h>
#include <stdio.h>

// Writes the input to 'path' for readers that take a file name.
static inline bool write_file(const char *path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return false;
    bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

#endif
