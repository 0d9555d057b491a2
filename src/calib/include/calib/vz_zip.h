/*
 * Small zip archive layer (zlib's minizip underneath) for calibration
 * packages: open an archive for reading, writing or appending, write entries
 * piece by piece (stored or deflated), read an entry into memory, a file or a
 * callback, build an archive from files and unpack one into a folder.
 *
 * Plain ZIP: local headers, central directory, end record; no ZIP64, no
 * encryption. Results are 0 for success and -1 for failure unless stated
 * otherwise; nothing here logs (the callers do). Handles are not shared
 * between threads.
 */
#ifndef VZ_ZIP_H
#define VZ_ZIP_H

#include <stdint.h>

#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zip_archive zip_archive_t;

/* Takes the bytes of an entry as they are extracted; returns how many it
 * took (anything but size stops the extraction with a failure). */
typedef uint32_t (*zip_entry_write_cb)(void *opaque, uint64_t offset, const void *data,
                                       uint32_t size);
/* Called with each extracted path; a negative result stops the extraction. */
typedef int32_t (*zip_entry_extract_cb)(const char *path, void *arg);

/*
 * mode 'w' creates (or truncates) the archive, 'r' reads it, 'a' appends to
 * an existing one. level: negative means 6; 0 stores; 1..10 deflate (10 is
 * the strongest); only the low four bits count and above 10 is refused.
 */
VZ_API zip_archive_t *zip_archive_open(const char *name, int32_t level, char mode);
/* Writes the central directory of a written archive and frees the handle. */
VZ_API void zip_archive_close(zip_archive_t *zip);

/* Writing: starts a new entry ('\' in the name becomes '/').
 * Reading: makes the named entry current (case is ignored). */
VZ_API int32_t zip_entry_begin(zip_archive_t *zip, const char *name);
VZ_API int32_t zip_entry_end(zip_archive_t *zip);
/* Appends data to the open entry; null data or size 0 do nothing (0). */
VZ_API int32_t zip_entry_put(zip_archive_t *zip, const void *data, uint32_t size);
VZ_API int32_t zip_entry_put_file(zip_archive_t *zip, const char *fname);

/* The current entry of a reader into a malloc'd buffer (free() it); *buf is
 * null after a failure. Directory entries are refused. */
VZ_API int32_t zip_entry_get(zip_archive_t *zip, void **buf, uint32_t *size);
VZ_API int32_t zip_entry_get_to_file(zip_archive_t *zip, const char *fname);
VZ_API int32_t zip_entry_get_cb(zip_archive_t *zip, zip_entry_write_cb cb, void *opaque);

/* Number of entries, or -1 for a null handle. */
VZ_API int32_t zip_archive_entry_count(zip_archive_t *zip);

/* A new archive of the given files, each stored under its base name
 * (deflate level 6). */
VZ_API int32_t zip_archive_create(const char *archive, const char *files[], int32_t count);
/*
 * Unpacks every entry below folder, creating folders with mode 0755. An
 * archive holding an empty, absolute or ".." entry name is refused before
 * anything is written; a path longer than the path buffer is an error.
 */
VZ_API int32_t zip_archive_extract(const char *archive, const char *folder,
                                   zip_entry_extract_cb cb, void *arg);

/* zlib's compress / compressBound / uncompress (default level), status as zlib's. */
VZ_API int32_t zip_buf_compress(unsigned char *dst, unsigned long *dst_len, const unsigned char *src,
                                unsigned long src_len);
VZ_API unsigned long zip_buf_compress_bound(unsigned long src_len);
VZ_API int32_t zip_buf_uncompress(unsigned char *dst, unsigned long *dst_len,
                                  const unsigned char *src, unsigned long src_len);

#ifdef __cplusplus
}
#endif

#endif
