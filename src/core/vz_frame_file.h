/*
 * Frame files and PLY files: helpers shared by the frame-file and PLY
 * sources. The public functions are declared in vezor.h.
 */
#ifndef VZ_FRAME_FILE_H
#define VZ_FRAME_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* Writes all n bytes, retrying partial writes and EINTR; the bytes written. */
size_t vz_ff_write_all(int fd, const void *buf, size_t n);

/* Reads up to n bytes, retrying partial reads and EINTR until n, end of file
 * or an error; the bytes read, or -1 when an error came before any byte. */
ssize_t vz_ff_read_full(int fd, void *buf, size_t n);

/* A float to unsigned 32 bits by truncation as the 32-bit x86 build does it
 * (through a 64-bit integer): negative values wrap, values from 2^31 keep
 * their unsigned value, NaN and values beyond 2^63 give 0. */
uint32_t vz_ff_d2u32_trunc(double d);

#endif
