// Zip archive helper over zlib's minizip: handles, entry writing and reading.
#include "calib/vz_zip.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include "vz_zip_priv.h"

namespace {

// Ceiling for plain (non-ZIP64) sizes and offsets; begin_write and zip_entry_put keep their
// estimates below it.
constexpr uint64_t k4G = 0xFFFFFFFFull;
// Entry limit of a plain ZIP, enforced in begin_write and when opening for append.
constexpr uint32_t kMaxEntries = 65535;
// A flag bit above the level's low nibble; begin_write refuses to write while it is set.
constexpr uint32_t kFlagCompressedData = 0x400; // pre-compressed data: not supported
constexpr size_t kChunk = 65536;
constexpr uLong kNameBuf = 65536 + 1; // names are at most 65535 bytes

// zlib's compressBound, in 64 bits so a 4 GiB entry cannot wrap it.
uint64_t deflate_bound(uint64_t n)
{
    // For example n 65536 gives 65536 + 16 + 4 + 0 + 13 = 65569.
    return n + (n >> 12) + (n >> 14) + (n >> 25) + 13;
}

uint32_t dos_date_now()
{
    // The date goes in the high 16 bits (years since 1980 * 512 + month * 32 + day) and the time
    // in the low 16 (hour * 2048 + minute * 32 + seconds / 2). For example 12:34:56 gives 24576 +
    // 1088 + 28 = 25692. A failed localtime_r or a year before 1980 gives the fixed value below.
    time_t now = std::time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm) || tm.tm_year < 80)
        return (0u << 25) | (1u << 21) | (1u << 16); // 1980-01-01 00:00
    const uint32_t date = (uint32_t)(tm.tm_year - 80) * 512u + (uint32_t)(tm.tm_mon + 1) * 32u +
                          (uint32_t)tm.tm_mday;
    const uint32_t time = (uint32_t)tm.tm_hour * 2048u + (uint32_t)tm.tm_min * 32u +
                          (uint32_t)tm.tm_sec / 2u;
    return date << 16 | time;
}

} // namespace

// Mode 'r' uses only zr; 'w' and 'a' use only zw, because append closes its reader once it has the
// count and size. index, open, failed, usize, entry_start and name_len describe the current entry.
struct zip_archive {
    zipFile zw = nullptr;
    unzFile zr = nullptr;
    // The low 4 bits are the deflate level (0 stores); the bits above are flags.
    uint32_t level = 0;
    char mode = 0;
    uint32_t count = 0; // entries of a writer, those appended to included
    // current entry
    int32_t index = -1;
    bool open = false;
    // Set by a put that was refused or failed; zip_entry_end reports it.
    bool failed = false;
    // Uncompressed bytes put into the current entry so far.
    uint64_t usize = 0;
    uint64_t entry_start = 0; // upper bound of its local header's offset
    uint64_t name_len = 0;
    // Starts at 0 for a new archive and at the file size when appending; advanced by each
    // zip_entry_end.
    uint64_t size_bound = 0; // upper bound of the archive's size
};

namespace vzzip {

// The checks are made before the entry is opened; the sink sees consecutive offsets from 0.
int read_current(unzFile zr, Sink sink, void *ctx)
{
    unz_file_info64 fi;
    if (unzGetCurrentFileInfo64(zr, &fi, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return -1;
    if ((fi.flag & 1) || (fi.compression_method != 0 && fi.compression_method != Z_DEFLATED))
        return -1; // encrypted or a method we cannot inflate
    uint8_t *buf = (uint8_t *)std::malloc(kChunk);
    if (!buf || unzOpenCurrentFile(zr) != UNZ_OK) {
        std::free(buf);
        return -1;
    }
    int rc = 0;
    uint64_t total = 0;
    for (;;) {
        // minizip never hands out more than the entry's stated size.
        const int got = unzReadCurrentFile(zr, buf, (unsigned)kChunk);
        // A negative count is a read error; 0 is the end of the entry.
        if (got < 0)
            rc = -1;
        if (got <= 0)
            break;
        if (!sink(ctx, total, buf, (uint32_t)got)) {
            rc = -1;
            break;
        }
        total += (uint64_t)got;
    }
    std::free(buf);
    // The CRC is checked on close once the stated size has been read.
    const int crc = unzCloseCurrentFile(zr);
    // A sink failure keeps -1; otherwise the close result and the byte total must both agree with
    // the entry.
    if (rc == 0 && (crc != UNZ_OK || total != fi.uncompressed_size))
        rc = -1;
    return rc;
}

namespace {

bool to_file(void *ctx, uint64_t, const uint8_t *p, uint32_t n)
{
    // A short write stops the reading.
    return std::fwrite(p, 1, n, (FILE *)ctx) == n;
}

} // namespace

int read_current_to_file(unzFile zr, const char *fname)
{
    FILE *f = std::fopen(fname, "wb");
    if (!f)
        return -1;
    // A failing fclose counts, since buffered data is written out then.
    int rc = read_current(zr, to_file, f);
    if (std::fclose(f) != 0)
        rc = -1;
    if (rc != 0)
        std::remove(fname); // no partial file left behind
    return rc;
}

bool current_is_dir(unzFile zr)
{
    unz_file_info64 fi;
    // On the heap because of its size: 65535 name bytes plus the terminator.
    char *name = (char *)std::malloc(kNameBuf);
    if (!name || unzGetCurrentFileInfo64(zr, &fi, name, kNameBuf, nullptr, 0, nullptr, 0) != UNZ_OK) {
        std::free(name);
        return true; // unreadable: not extracted as a file either
    }
    const size_t len = std::strlen(name);
    // A trailing '/' or the DOS directory attribute.
    const bool dir = (len > 0 && name[len - 1] == '/') || (fi.external_fa & 0x10);
    std::free(name);
    return dir;
}

} // namespace vzzip

namespace {

// Collects an entry in a heap buffer that grows as bytes arrive.
struct HeapSink {
    uint8_t *buf;
    uint64_t cap;
    uint64_t limit; // the entry's stated size
};

bool to_heap(void *ctx, uint64_t off, const uint8_t *p, uint32_t n)
{
    HeapSink *h = (HeapSink *)ctx;
    // Grows by doubling from 64 KiB, at least to the needed end but never past the stated size, so
    // bytes beyond it fail. For example cap 65536, off 65536, n 100 and limit 100000 give want
    // 131072, capped to 100000.
    if (off + n > h->cap) {
        uint64_t want = h->cap ? h->cap * 2 : kChunk;
        if (want < off + n)
            want = off + n;
        if (want > h->limit)
            want = h->limit;
        if (want < off + n)
            return false;
        // realloc of the initial null buffer allocates. On failure the old buffer stays in h->buf,
        // and zip_entry_get frees it.
        void *nb = std::realloc(h->buf, (size_t)want);
        if (!nb)
            return false;
        h->buf = (uint8_t *)nb;
        h->cap = want;
    }
    std::memcpy(h->buf + off, p, n);
    return true;
}

struct CbSink {
    zip_entry_write_cb cb;
    void *opaque;
};

bool to_cb(void *ctx, uint64_t off, const uint8_t *p, uint32_t n)
{
    CbSink *c = (CbSink *)ctx;
    // The callback must take all n bytes for reading to go on.
    return c->cb(c->opaque, off, p, n) == n;
}

// index is cleared first, so a failed lookup leaves no entry selected. On success index is the
// entry's number in the archive.
int32_t locate(zip_archive *z, const char *n)
{
    z->index = -1;
    if (unzLocateFile(z->zr, n, 2 /* ignore case */) != UNZ_OK)
        return -1;
    unz64_file_pos pos;
    if (unzGetFilePos64(z->zr, &pos) != UNZ_OK || pos.num_of_file > INT32_MAX)
        return -1;
    z->index = (int32_t)pos.num_of_file;
    return 0;
}

int32_t begin_write(zip_archive *z, const char *n, size_t len)
{
    // An entry still open would be closed behind the caller's back: refuse.
    if (!z->zw || z->open || (z->level & kFlagCompressedData) || z->count >= kMaxEntries)
        return -1;
    // The fixed local (30) and central (46) header bytes plus the name must stay within 4 GiB on
    // top of the archive's current bound.
    if (len > 0xFFFF || z->size_bound + 76 + len > k4G)
        return -1;
    // Level 0 stores; 10, which open accepts, is clamped to 9.
    const uint32_t lvl = z->level & 0xF;
    zip_fileinfo zi;
    std::memset(&zi, 0, sizeof zi);
    zi.dosDate = dos_date_now();
    if (zipOpenNewFileInZip64(z->zw, n, &zi, nullptr, 0, nullptr, 0, nullptr, lvl ? Z_DEFLATED : 0,
                              lvl > 9 ? 9 : (int)lvl, 0 /* no ZIP64 */) != ZIP_OK)
        return -1;
    // The new entry's number is the count of entries ended so far.
    z->index = (int32_t)z->count;
    z->open = true;
    z->failed = false;
    z->usize = 0;
    // The entry starts at most at the current bound; zip_entry_put measures its size limit from
    // here.
    z->entry_start = z->size_bound;
    z->name_len = len;
    return 0;
}

} // namespace

extern "C" {

// A negative level means 6. Append opens the archive for reading only to take its entry count and
// file size, then reopens it for appending. It returns null if the archive cannot be read, has
// over 65535 entries or cannot be stat'ed.
zip_archive_t *zip_archive_open(const char *name, int32_t level, char mode)
{
    if (!name || !*name)
        return nullptr;
    if (level < 0)
        level = 6;
    // Low-nibble values 11 to 15 are refused; flag bits above are kept.
    if ((level & 0xF) > 10)
        return nullptr;
    if (mode != 'r' && mode != 'w' && mode != 'a')
        return nullptr;
    zip_archive *z = new (std::nothrow) zip_archive;
    if (!z)
        return nullptr;
    z->level = (uint32_t)level;
    z->mode = mode;
    if (mode == 'w') {
        z->zw = zipOpen64(name, APPEND_STATUS_CREATE);
    } else {
        z->zr = unzOpen64(name);
        if (z->zr && mode == 'a') {
            unz_global_info64 gi;
            struct stat st;
            if (unzGetGlobalInfo64(z->zr, &gi) == UNZ_OK && gi.number_entry <= kMaxEntries &&
                stat(name, &st) == 0) {
                z->count = (uint32_t)gi.number_entry;
                z->size_bound = (uint64_t)st.st_size;
                z->zw = zipOpen64(name, APPEND_STATUS_ADDINZIP);
            }
            unzClose(z->zr);
            z->zr = nullptr;
        }
    }
    if (!z->zw && !z->zr) {
        delete z;
        return nullptr;
    }
    return z;
}

void zip_archive_close(zip_archive_t *z)
{
    if (!z)
        return;
    // Closes whichever side the mode left open.
    if (z->zw)
        zipClose(z->zw, nullptr);
    if (z->zr)
        unzClose(z->zr);
    delete z;
}

// Works on a copy with backslashes turned into '/', so "a\b" is looked up or written as "a/b".
// Read mode selects the entry; write modes begin it.
int32_t zip_entry_begin(zip_archive_t *z, const char *name)
{
    if (!z || !name || !*name)
        return -1;
    const size_t len = std::strlen(name);
    char *n = (char *)std::malloc(len + 1);
    if (!n)
        return -1;
    for (size_t i = 0; i <= len; i++)
        n[i] = name[i] == '\\' ? '/' : name[i];
    const int32_t rc = z->mode == 'r' ? locate(z, n) : begin_write(z, n, len);
    std::free(n);
    return rc;
}

// Null data or size 0 succeeds without doing anything, even with no entry open.
int32_t zip_entry_put(zip_archive_t *z, const void *data, uint32_t size)
{
    if (!z)
        return -1;
    if (!data || size == 0)
        return 0;
    if (!z->zw || !z->open)
        return -1;
    // Stay a plain ZIP: sizes and offsets below 4 GiB.
    const uint64_t usize = z->usize + size;
    // The compressed size is estimated with deflate_bound when the level deflates. The entry's
    // local header (30 bytes plus the name) plus that estimate must stay below 4 GiB from its
    // start. A refusal marks the entry failed but leaves it open, so zip_entry_end is still
    // needed.
    const uint64_t csize = (z->level & 0xF) ? deflate_bound(usize) : usize;
    if (usize >= k4G || z->entry_start + 30 + z->name_len + csize >= k4G) {
        z->failed = true;
        return -1;
    }
    if (zipWriteInFileInZip(z->zw, data, size) != ZIP_OK) {
        z->failed = true;
        return -1;
    }
    // Advances only after a successful write.
    z->usize = usize;
    return 0;
}

// Streams the file in 64 KiB chunks into the entry already begun. An empty file adds nothing and
// succeeds.
int32_t zip_entry_put_file(zip_archive_t *z, const char *fname)
{
    if (!z || !fname)
        return -1;
    FILE *f = std::fopen(fname, "rb");
    if (!f)
        return -1;
    uint8_t *buf = (uint8_t *)std::malloc(kChunk);
    int32_t rc = buf ? 0 : -1;
    while (rc == 0) {
        const size_t got = std::fread(buf, 1, kChunk, f);
        if (got > 0 && zip_entry_put(z, buf, (uint32_t)got) != 0)
            rc = -1;
        // A short read is either the end of the file or an error; ferror tells them apart.
        if (got < kChunk) {
            if (std::ferror(f))
                rc = -1;
            break;
        }
    }
    std::free(buf);
    std::fclose(f);
    return rc;
}

// Read mode ends nothing and succeeds. The entry is counted and the bound advances even when close
// or an earlier put failed.
int32_t zip_entry_end(zip_archive_t *z)
{
    if (!z)
        return -1;
    if (z->mode == 'r')
        return 0;
    if (!z->zw || !z->open)
        return -1;
    z->open = false;
    const int rc = zipCloseFileInZip(z->zw);
    z->count++;
    const uint64_t csize = (z->level & 0xF) ? deflate_bound(z->usize) : z->usize;
    // The bound covers the local header, the data estimate and the central header, each with the
    // name. For example entry_start 0, a 5-byte name and 1000 stored bytes give 30 + 46 + 10 +
    // 1000 = 1086.
    z->size_bound = z->entry_start + 30 + 46 + 2 * z->name_len + csize;
    return (rc == ZIP_OK && !z->failed) ? 0 : -1;
}

// On success *out is a heap buffer of exactly the stated size, released with free; *out is null
// after any failure.
int32_t zip_entry_get(zip_archive_t *z, void **out, uint32_t *out_size)
{
    if (out)
        *out = nullptr;
    if (!z || !out || !out_size || z->mode != 'r' || z->index < 0 || vzzip::current_is_dir(z->zr))
        return -1;
    unz_file_info64 fi;
    // The size cap lets the size fit in *out_size.
    if (unzGetCurrentFileInfo64(z->zr, &fi, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
        fi.uncompressed_size > k4G - 1)
        return -1;
    // The buffer grows with what is really inflated, never to the stated
    // size up front: a forged size cannot make it allocate gigabytes.
    HeapSink hs{nullptr, 0, fi.uncompressed_size};
    const int rc = vzzip::read_current(z->zr, to_heap, &hs);
    uint8_t *buf = hs.buf;
    if (rc != 0) {
        std::free(buf);
        return -1;
    }
    // An empty entry never calls the sink, so 1 byte is allocated to return a non-null pointer.
    if (!buf && !(buf = (uint8_t *)std::malloc(1)))
        return -1;
    *out = buf;
    *out_size = (uint32_t)fi.uncompressed_size;
    return 0;
}

int32_t zip_entry_get_to_file(zip_archive_t *z, const char *fname)
{
    // Directory entries and unselected entries are refused.
    if (!z || !fname || z->mode != 'r' || z->index < 0 || vzzip::current_is_dir(z->zr))
        return -1;
    return vzzip::read_current_to_file(z->zr, fname);
}

// The callback sees consecutive offsets from 0 and must return n to continue.
int32_t zip_entry_get_cb(zip_archive_t *z, zip_entry_write_cb cb, void *opaque)
{
    if (!z || !cb || z->mode != 'r' || z->index < 0)
        return -1;
    CbSink c{cb, opaque};
    return vzzip::read_current(z->zr, to_cb, &c);
}

// Read mode asks the archive and clamps to INT32_MAX. Write modes count ended entries, including
// existing ones when appending.
int32_t zip_archive_entry_count(zip_archive_t *z)
{
    if (!z)
        return -1;
    if (z->mode == 'r') {
        unz_global_info64 gi;
        if (unzGetGlobalInfo64(z->zr, &gi) != UNZ_OK)
            return -1;
        return gi.number_entry > INT32_MAX ? INT32_MAX : (int32_t)gi.number_entry;
    }
    return (int32_t)z->count;
}

// Writes each file under its base name at level 6. It stops at the first null, unreadable or
// failing file; entries already written stay, and the archive is closed either way.
int32_t zip_archive_create(const char *archive, const char *files[], int32_t count)
{
    if (!archive || !*archive || count < 0 || (count > 0 && !files))
        return -1;
    zip_archive_t *z = zip_archive_open(archive, 6, 'w');
    if (!z)
        return -1;
    int32_t rc = 0;
    for (int32_t i = 0; i < count && rc == 0; i++) {
        if (!files[i]) {
            rc = -1;
            break;
        }
        // Base names only: ZIP entry names are relative.
        const char *slash = std::strrchr(files[i], '/');
        const char *base = slash ? slash + 1 : files[i];
        // A file that cannot be read gets no entry at all.
        FILE *probe = std::fopen(files[i], "rb");
        if (!probe) {
            rc = -1;
            break;
        }
        std::fclose(probe);
        if (zip_entry_begin(z, base) != 0) {
            rc = -1;
            break;
        }
        if (zip_entry_put_file(z, files[i]) != 0)
            rc = -1;
        // Called even after a failed put, so the open entry is closed.
        if (zip_entry_end(z) != 0)
            rc = -1;
    }
    zip_archive_close(z);
    return rc;
}

int32_t zip_buf_compress(unsigned char *dst, unsigned long *dst_len, const unsigned char *src,
                         unsigned long src_len)
{
    // zlib's compress at its default level; on input *dst_len is the room in dst, on output the
    // compressed size.
    return compress(dst, dst_len, src, src_len);
}

unsigned long zip_buf_compress_bound(unsigned long src_len)
{
    // The dst size that compress always has room within for src_len bytes.
    return compressBound(src_len);
}

int32_t zip_buf_uncompress(unsigned char *dst, unsigned long *dst_len, const unsigned char *src,
                           unsigned long src_len)
{
    // *dst_len is the room in dst on input and the inflated size on output; zlib's return code is
    // passed through.
    return uncompress(dst, dst_len, src, src_len);
}

} // extern "C"
