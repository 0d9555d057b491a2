/*
 * Frame files: loading raw, distance and gray frames. Each loader remembers
 * the header it parsed last (one per kind, process-wide), so that calls at a
 * later file position read the next frame with it.
 */
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vezor.h"
#include "vz_frame_file.h"

namespace {

enum sample_e { S_U8, S_U16, S_U32, S_F32 };

struct hdr_fmt_t {
    const char *prefix; /* the literal text up to the first number */
    sample_e type;
    bool raw;           /* three numbers and a tag, else two numbers */
};

/* The remembered header of one load function. */
struct load_state_t {
    std::mutex mu;
    int fmt;            /* index into the kind's format list */
    int w, h, planes;
    char tag[33];
};

const hdr_fmt_t kRawFmts[] = {{"VZ_RAW,U32,", S_U32, true}, {"VZ_RAW,U16,", S_U16, true}};
const hdr_fmt_t kDistFmts[] = {
    {"VZ_DIST,F32,", S_F32, false}, {"VZ_DIST,U32,", S_U32, false}, {"VZ_DIST,U16,", S_U16, false}};
const hdr_fmt_t kGrayFmts[] = {{"VZ_GRAY,U8,", S_U8, false}, {"VZ_GRAY,U16,", S_U16, false}};

load_state_t g_raw, g_dist, g_gray;

size_t sample_size(sample_e t) { return t == S_U8 ? 1 : t == S_U16 ? 2 : 4; }

/* One "%d": blanks, a sign and digits; false on no digits or overflow (where
 * sscanf's result would be undefined). */
bool parse_int(const char *&p, const char *end, int *out)
{
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        p++;
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-'))
        neg = *p++ == '-';
    const char *start = p;
    int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > (int64_t)INT_MAX + 1)
            return false;
    }
    if (p == start || (!neg && v > INT_MAX))
        return false;
    *out = (int)(neg ? -v : v);
    return true;
}

/* Matches one header format against the header text [p, end): the prefix,
 * then "%d,%d" or "%d,%d,%d,%32s" (a missing tag reads as empty). */
bool match_header(const hdr_fmt_t &f, const char *p, const char *end, int *w, int *h,
                  int *planes, char tag[33])
{
    size_t plen = strlen(f.prefix);
    if ((size_t)(end - p) < plen || memcmp(p, f.prefix, plen) != 0)
        return false;
    p += plen;
    if (!parse_int(p, end, w) || p >= end || *p++ != ',' || !parse_int(p, end, h))
        return false;
    *planes = 1;
    tag[0] = 0;
    if (!f.raw)
        return true;
    if (p >= end || *p++ != ',' || !parse_int(p, end, planes))
        return false;
    if (p < end && *p == ',') {
        p++;
        while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
            p++;
        size_t n = 0;
        while (p < end && n < 32 && *p && !(*p == ' ' || (*p >= '\t' && *p <= '\r')))
            tag[n++] = *p++;
        tag[n] = 0;
    }
    return true;
}

/* Step 1 of a load at position 0: read and parse the header, remember it and
 * place the file after it. False (state cleared) when none of the kind's
 * formats match or the size it gives is unusable. */
bool load_header(int fd, load_state_t &st, const hdr_fmt_t *fmts, int nfmt, const char *func)
{
    char buf[256];
    ssize_t got = vz_ff_read_full(fd, buf, sizeof(buf));
    if (got <= 0) {
        vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]faile to load VZ file header\n", func);
        return false;
    }
    const char *nl = (const char *)memchr(buf, '\n', (size_t)got);
    size_t hlen = nl ? (size_t)(nl - buf) + 1 : (size_t)got;
    st.w = st.h = st.planes = 0;
    for (int i = 0; i < nfmt; i++) {
        int w, h, planes;
        char tag[33];
        if (!match_header(fmts[i], buf, buf + hlen, &w, &h, &planes, tag))
            continue;
        /* A frame's samples are counted in an int; refuse what cannot be. */
        size_t bytes;
        if (!vz_img_bytes(w, h, planes, 1, INT_MAX, &bytes)) {
            vz_log(0, LOG_LEVEL_ERROR, "ERR",
                   "[%s]faile to load VZ file header: size %d x %d x %d\n", func, w, h, planes);
            return false;
        }
        st.fmt = i;
        st.w = w;
        st.h = h;
        st.planes = planes;
        memcpy(st.tag, tag, sizeof(tag));
        if (lseek(fd, (off_t)hlen, SEEK_SET) != (off_t)hlen) {
            vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]faile to load VZ file header\n", func);
            return false;
        }
        return true;
    }
    vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]faile to load VZ file header\n", func);
    return false;
}

float convert(sample_e t, const uint8_t *s)
{
    switch (t) {
    case S_U8: return (float)s[0];
    case S_U16: return (float)vz_rd_u16le(s);
    case S_U32: return (float)vz_rd_u32le(s);
    default: return vz_rd_f32le(s);
    }
}

/* The shared load: header at position 0, then one frame of the remembered
 * size, its first min(cap, samples) values stored through store(i, sample). */
template <typename Store>
int load_frame(int fd, load_state_t &st, const hdr_fmt_t *fmts, int nfmt, int cap, Store store,
               const char *func)
{
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos == 0 && !load_header(fd, st, fmts, nfmt, func))
        return 0;
    if (st.w == 0 || st.h == 0 || st.planes == 0)
        return 0;
    sample_e type = fmts[st.fmt].type;
    size_t elem = sample_size(type);
    size_t samples = (size_t)st.w * (size_t)st.h * (size_t)st.planes;
    size_t bytes = samples * elem;

    /* A regular file says up front whether the frame is there: no read of a
     * size that only a hostile header claims. */
    struct stat sb;
    pos = lseek(fd, 0, SEEK_CUR);
    if (pos >= 0 && fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
        uint64_t left = sb.st_size > pos ? (uint64_t)(sb.st_size - pos) : 0;
        if (left == 0)
            return 0;
        if (left < bytes) {
            lseek(fd, 0, SEEK_END);
            vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]read %d date failed: ret= %d\n", func,
                   (int)bytes, (int)left);
            return 0;
        }
    }

    size_t keep = cap > 0 ? ((size_t)cap < samples ? (size_t)cap : samples) : 0;
    uint8_t buf[16384];
    size_t done = 0;
    while (done < bytes) {
        size_t n = bytes - done < sizeof(buf) ? bytes - done : sizeof(buf);
        ssize_t got = vz_ff_read_full(fd, buf, n);
        if (got == 0 && done == 0)
            return 0; /* end of file */
        if (got != (ssize_t)n) {
            vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]read %d date failed: ret= %d\n", func,
                   (int)bytes, got < 0 ? -1 : (int)(done + (size_t)got));
            return 0;
        }
        size_t first = done / elem;
        for (size_t k = 0; k < n / elem && first + k < keep; k++)
            store(first + k, buf + k * elem, type);
        done += n;
    }
    return (int)keep;
}

void set_out(int *p, int v)
{
    if (p)
        *p = v;
}

} // namespace

extern "C" {

int vezor_frame_load_raw(int fd, uint16_t *raw, int cap, int *w, int *h, int *planes, char *tag,
                         int tag_size)
{
    std::lock_guard<std::mutex> lk(g_raw.mu);
    if (!raw)
        cap = 0;
    int n = load_frame(
        fd, g_raw, kRawFmts, 2, cap,
        [raw](size_t i, const uint8_t *s, sample_e t) {
            /* 32-bit raw words keep their low 16 bits */
            raw[i] = t == S_U32 ? (uint16_t)vz_rd_u32le(s) : vz_rd_u16le(s);
        },
        __func__);
    if (n > 0) {
        set_out(w, g_raw.w);
        set_out(h, g_raw.h);
        set_out(planes, g_raw.planes);
        if (tag && tag_size > 0) {
            size_t m = strnlen(g_raw.tag, (size_t)tag_size - 1);
            memcpy(tag, g_raw.tag, m);
            tag[m] = 0;
        }
    }
    return n;
}

int vezor_frame_load_distance(int fd, float *dist, int cap, int *w, int *h)
{
    std::lock_guard<std::mutex> lk(g_dist.mu);
    if (!dist)
        cap = 0;
    int n = load_frame(
        fd, g_dist, kDistFmts, 3, cap,
        [dist](size_t i, const uint8_t *s, sample_e t) {
            /* millimetres to metres, in single precision */
            dist[i] = t == S_F32 ? vz_rd_f32le(s) : convert(t, s) / 1000.0f;
        },
        __func__);
    if (n > 0) {
        set_out(w, g_dist.w);
        set_out(h, g_dist.h);
    }
    return n;
}

int vezor_frame_load_gray(int fd, float *gray, int cap, int *w, int *h)
{
    std::lock_guard<std::mutex> lk(g_gray.mu);
    if (!gray)
        cap = 0;
    int n = load_frame(
        fd, g_gray, kGrayFmts, 2, cap,
        [gray](size_t i, const uint8_t *s, sample_e t) { gray[i] = convert(t, s); },
        __func__);
    if (n > 0) {
        set_out(w, g_gray.w);
        set_out(h, g_gray.h);
    }
    return n;
}

} // extern "C"
