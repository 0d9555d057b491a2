// Entry reading shared by the zip helper's source files (C++ only). Plain
// buffers and function pointers rather than standard containers: template
// instances of the standard library would be exported from the library.
#ifndef VZ_ZIP_PRIV_H
#define VZ_ZIP_PRIV_H

#include <stdint.h>

#include <minizip/unzip.h>

namespace vzzip {

// Receives the inflated bytes at their offset; false stops the reading.
typedef bool (*Sink)(void *ctx, uint64_t offset, const uint8_t *data, uint32_t size);

// Inflates the reader's current entry into sink; -1 unless every stated
// byte arrived and the CRC-32 matched. Encrypted entries and methods other
// than stored and deflated are refused.
int read_current(unzFile zr, Sink sink, void *ctx);
// The current entry into a new file; a failure removes the partial file.
int read_current_to_file(unzFile zr, const char *fname);
// Directory entries: a trailing '/' or the DOS directory attribute.
bool current_is_dir(unzFile zr);

} // namespace vzzip

#endif
