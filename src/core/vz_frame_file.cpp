/*
 * Frame files: open/close by fopen-style mode strings, and saving raw,
 * distance and gray frames behind a one-line text header.
 */
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vezor.h"
#include "vz_frame_file.h"

namespace {

/* Samples are converted through this many bytes of stack at a time. */
constexpr size_t kChunk = 16384;

/* The header goes into a file that is still empty. By its size, not the
 * write position, so a descriptor opened for appending gets it too. */
int file_is_empty(int fd)
{
    struct stat st;
    // The -1 from a failed fstat lets each saver refuse outright instead of guessing whether a
    // header is still due.
    if (fstat(fd, &st) != 0)
        return -1;
    return st.st_size == 0 ? 1 : 0;
}

/* fopen mode letters to open(2) flags; -1 for a string fopen would refuse. */
int mode_flags(const char *mode)
{
    int acc, flags;
    // The first letter fixes access and creation, and an empty string reaches the default and is
    // refused; for example "a" gives O_WRONLY|O_CREAT|O_APPEND.
    switch (mode[0]) {
    case 'r':
        acc = O_RDONLY;
        flags = 0;
        break;
    case 'w':
        acc = O_WRONLY;
        flags = O_CREAT | O_TRUNC;
        break;
    case 'a':
        acc = O_WRONLY;
        flags = O_CREAT | O_APPEND;
        break;
    default:
        return -1;
    }
    // Letters are read only up to a comma, so any text after one is not looked at.
    for (const char *c = mode + 1; *c && *c != ','; c++) {
        // '+' raises access to read-write and keeps the creation flags, so "w+" gives
        // O_RDWR|O_CREAT|O_TRUNC.
        if (*c == '+')
            acc = O_RDWR;
        else if (*c == 'x')
            flags |= O_EXCL;
        else if (*c == 'e')
            flags |= O_CLOEXEC;
        /* 'b', 't', 'm', 'c' and the rest change nothing on this system */
    }
    return acc | flags;
}

bool write_line(int fd, const char *line)
{
    size_t n = strlen(line);
    // A line counts as written only when every byte of it went out.
    return vz_ff_write_all(fd, line, n) == n;
}

/* Converts 'count' values through conv(index, out) into 'elem'-byte samples
 * and writes them; false on a short write. */
template <typename Conv> bool write_converted(int fd, size_t count, size_t elem, Conv conv)
{
    uint8_t buf[kChunk];
    // Samples per chunk: 4096 for four-byte samples, 8192 for two-byte ones, 16384 for bytes.
    size_t per = sizeof(buf) / elem;
    for (size_t i = 0; i < count; i += per) {
        // The last chunk holds what is left: 10000 four-byte samples go out as 4096, 4096 and
        // 1808.
        size_t n = count - i < per ? count - i : per;
        for (size_t k = 0; k < n; k++)
            conv(i + k, buf + k * elem);
        if (vz_ff_write_all(fd, buf, n * elem) != n * elem)
            return false;
    }
    return true;
}

} // namespace

size_t vz_ff_write_all(int fd, const void *buf, size_t n)
{
    const uint8_t *p = (const uint8_t *)buf;
    size_t done = 0;
    while (done < n) {
        ssize_t r = write(fd, p + done, n - done);
        // An interrupted write is retried. Any other error, or a write of zero bytes, ends the
        // loop with a short count, which callers compare with n.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += (size_t)r;
    }
    return done;
}

ssize_t vz_ff_read_full(int fd, void *buf, size_t n)
{
    uint8_t *p = (uint8_t *)buf;
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, p + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        // An error after some bytes have arrived returns the bytes so far; -1 comes only when
        // nothing was read.
        if (r < 0)
            return done ? (ssize_t)done : -1;
        if (r == 0)
            break;
        done += (size_t)r;
    }
    return (ssize_t)done;
}

uint32_t vz_ff_d2u32_trunc(double d)
{
    // NaN fails both comparisons and gives 0. Anything below 2^63 in size fits int64, and the
    // casts then keep its low 32 bits, so -1.0 gives 4294967295.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0))
        return 0;
    return (uint32_t)(uint64_t)(int64_t)d;
}

extern "C" {

int vezor_file_open(const char *path, const char *mode)
{
    if (!path || !mode) {
        errno = EINVAL;
        return -1;
    }
    int flags = mode_flags(mode);
    if (flags < 0) {
        errno = EINVAL;
        return -1;
    }
    // 0666 is used only when O_CREAT is set, and the process umask still applies.
    return open(path, flags, 0666);
}

int vezor_file_close(int fd) { return close(fd); }

bool vezor_frame_save_raw(int fd, vezor_frame_save_fmt_t fmt, const uint16_t *raw, int raw_len,
                          int w, int h, int planes, const char *tag)
{
    uint64_t frame = 0;
    // w*h in 64 bits cannot overflow. The product with planes is checked, and a failure leaves
    // frame at 0 so the next test refuses it.
    if (w > 0 && h > 0 && planes > 0 && !vz_mul_u64((uint64_t)w * (uint64_t)h, (uint64_t)planes, &frame))
        frame = 0;
    // raw_len must be a whole number of frames: with 320x240x4 a frame is 307200 samples, so
    // 614400 is accepted and 614401 is refused.
    if (frame == 0 || raw_len <= 0 || !raw || (uint64_t)raw_len % frame != 0) {
        VZ_LOGE("[%s]wrong param: raw_len=%d, w=%d, h=%d\n", raw_len, w, h);
        return false;
    }
    if (fmt != VEZOR_FRAME_SAVE_UINT32 && fmt != VEZOR_FRAME_SAVE_UINT16) {
        VZ_LOGE("[%s]wrong raw save format: %d\n", (int)fmt);
        return false;
    }
    int empty = file_is_empty(fd);
    if (empty < 0) {
        VZ_LOGE("[%s]faile to save VZ_RAW header\n");
        return false;
    }
    if (empty) {
        /* The loader reads one line of at most 255 characters; a tag that
         * would break the line or overrun it would misplace every frame. */
        char line[256];
        const char *t = tag ? tag : "";
        int n = snprintf(line, sizeof(line), "VZ_RAW,%s,%d,%d,%d,%s\n",
                         fmt == VEZOR_FRAME_SAVE_UINT32 ? "U32" : "U16", w, h, planes, t);
        // n at or over the buffer size means the line was cut short. Both this and a CR or LF in
        // the tag are caught before anything is written.
        if (n < 0 || n >= (int)sizeof(line) || strpbrk(t, "\r\n")) {
            VZ_LOGE("[%s]wrong raw tag: %.32s\n", t);
            return false;
        }
        if (!write_line(fd, line)) {
            VZ_LOGE("[%s]faile to save VZ_RAW header\n");
            return false;
        }
    }
    size_t cnt = (size_t)raw_len;
    if (fmt == VEZOR_FRAME_SAVE_UINT32) {
        // In U32 each 16-bit value is widened to four little-endian bytes. Every one of the
        // raw_len samples is written.
        if (!write_converted(fd, cnt, 4,
                             [raw](size_t i, uint8_t *o) { vz_wr_u32le(o, raw[i]); })) {
            VZ_LOGE("[%s]faile to save VZ_RAW U32 data: %d bytes\n", (int)(cnt * 4));
            return false;
        }
        return true;
    }
    if (!write_converted(fd, cnt, 2, [raw](size_t i, uint8_t *o) { vz_wr_u16le(o, raw[i]); })) {
        VZ_LOGE("[%s]faile to save VZ_RAW U16 data: %d bytes\n", (int)(cnt * 2));
        return false;
    }
    return true;
}

bool vezor_frame_save_distance(int fd, vezor_frame_save_fmt_t fmt, const float *dist, int len,
                               int w, int h)
{
    int64_t frame = (int64_t)w * h;
    if (w <= 0 || h <= 0 || len < 0 || !dist) {
        VZ_LOGE("[%s]wrong param: dist_len=%d, w=%d, h=%d\n", len, w, h);
        return false;
    }
    // len is rounded down to whole frames: at 4x3, len 30 writes 24 samples. A len under one frame
    // writes only the header and still returns true.
    size_t cnt = (size_t)(frame * (len / frame));
    const char *tname;
    switch (fmt) {
    case VEZOR_FRAME_SAVE_FLOAT32: tname = "F32"; break;
    case VEZOR_FRAME_SAVE_UINT32: tname = "U32"; break;
    case VEZOR_FRAME_SAVE_UINT16: tname = "U16"; break;
    default:
        VZ_LOGE("[%s]wrong distance save format: %d\n", (int)fmt);
        return false;
    }
    int empty = file_is_empty(fd);
    // This branch is taken both for an empty file (1) and for a failed fstat (-1). The -1 case
    // fails at the check below before anything is written, because || stops early.
    if (empty != 0) {
        char line[64];
        snprintf(line, sizeof(line), "VZ_DIST,%s,%d,%d\n", tname, w, h);
        if (empty < 0 || !write_line(fd, line)) {
            VZ_LOGE("[%s]faile to save VZ_DIST header\n");
            return false;
        }
    }
    bool ok;
    switch (fmt) {
    case VEZOR_FRAME_SAVE_FLOAT32:
        ok = write_converted(fd, cnt, 4, [dist](size_t i, uint8_t *o) { vz_wr_f32le(o, dist[i]); });
        if (!ok)
            VZ_LOGE("[%s]faile to save VZ_DIST F32 data: %d bytes\n", (int)(cnt * 4));
        return ok;
    case VEZOR_FRAME_SAVE_UINT32:
        ok = write_converted(fd, cnt, 4, [dist](size_t i, uint8_t *o) {
            // Metres become millimetres by truncation: 1.2345 becomes 1234. Negative and
            // out-of-range values follow vz_ff_d2u32_trunc.
            vz_wr_u32le(o, vz_ff_d2u32_trunc(dist[i] * 1000.0));
        });
        if (!ok)
            VZ_LOGE("[%s]faile to save VZ_DIST U32 data: %d bytes\n", (int)(cnt * 4));
        return ok;
    default:
        ok = write_converted(fd, cnt, 2, [dist](size_t i, uint8_t *o) {
            // The cast to uint16_t keeps only the low 16 bits of the integer that vz_d2i_trunc
            // gives.
            vz_wr_u16le(o, (uint16_t)(uint32_t)vz_d2i_trunc(dist[i] * 1000.0));
        });
        if (!ok)
            VZ_LOGE("[%s]faile to save VZ_DIST U16 data: %d bytes\n", (int)(cnt * 2));
        return ok;
    }
}

bool vezor_frame_save_gray(int fd, vezor_frame_save_fmt_t fmt, const float *gray, int len, int w,
                           int h)
{
    int64_t frame = (int64_t)w * h;
    if (w <= 0 || h <= 0 || len < 0 || !gray) {
        VZ_LOGE("[%s]wrong param: gray_len=%d, w=%d, h=%d\n", len, w, h);
        return false;
    }
    // Unlike the distance saver, at most one frame is written and a partial one is allowed: at
    // 4x3, len 30 writes 12 samples and len 5 writes 5.
    size_t cnt = (size_t)(len < frame ? len : frame);
    if (fmt != VEZOR_FRAME_SAVE_UINT8 && fmt != VEZOR_FRAME_SAVE_UINT16) {
        VZ_LOGE("[%s]wrong gray save format: %d\n", (int)fmt);
        return false;
    }
    int empty = file_is_empty(fd);
    if (empty != 0) {
        char line[64];
        snprintf(line, sizeof(line), "VZ_GRAY,%s,%d,%d\n",
                 fmt == VEZOR_FRAME_SAVE_UINT8 ? "U8" : "U16", w, h);
        if (empty < 0 || !write_line(fd, line)) {
            VZ_LOGE("[%s]faile to save VZ_GRAY header\n");
            return false;
        }
    }
    bool ok;
    if (fmt == VEZOR_FRAME_SAVE_UINT8) {
        ok = write_converted(fd, cnt, 1,
                             [gray](size_t i, uint8_t *o) { *o = (uint8_t)vz_f2i_trunc(gray[i]); });
        if (!ok)
            VZ_LOGE("[%s]faile to save VZ_GRAY U8 data: %d bytes\n", (int)cnt);
        return ok;
    }
    ok = write_converted(fd, cnt, 2, [gray](size_t i, uint8_t *o) {
        vz_wr_u16le(o, (uint16_t)(uint32_t)vz_f2i_trunc(gray[i]));
    });
    if (!ok)
        VZ_LOGE("[%s]faile to save VZ_GRAY U16 data: %d bytes\n", (int)(cnt * 2));
    return ok;
}

} // extern "C"
