/*
 * Helpers every module needs and none may write twice: checked size
 * arithmetic, little-endian byte access for packed records, the float to
 * integer conversion with the x86 meaning, and the allocation-failure exit.
 */
#ifndef VZ_UTIL_H
#define VZ_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>


#ifdef __cplusplus
extern "C" {
#endif

/* ---- checked size arithmetic (sizes from outside are checked in 64 bits) ---- */

/* a * b into *out; false on overflow. */
static inline int vz_mul_u64(uint64_t a, uint64_t b, uint64_t *out)
{
    return !__builtin_mul_overflow(a, b, out);
}

static inline int vz_add_u64(uint64_t a, uint64_t b, uint64_t *out)
{
    return !__builtin_add_overflow(a, b, out);
}

/*
 * Byte size of an image of w x h x planes elements of elem bytes. False when
 * a dimension is 0 or negative, or the product does not fit in 'limit' (and
 * in size_t). Callers pass their own bound, e.g. a file's size.
 */
static inline int vz_img_bytes(int64_t w, int64_t h, int64_t planes, uint64_t elem,
                               uint64_t limit, size_t *out)
{
    uint64_t n;
    if (w <= 0 || h <= 0 || planes <= 0 || elem == 0)
        return 0;
    if (!vz_mul_u64((uint64_t)w, (uint64_t)h, &n) || !vz_mul_u64(n, (uint64_t)planes, &n) ||
        !vz_mul_u64(n, elem, &n))
        return 0;
    if (n > limit || n > (uint64_t)SIZE_MAX)
        return 0;
    *out = (size_t)n;
    return 1;
}

/* ---- little-endian byte access (no alignment assumed) ---- */

/* Monotonic clock for time-outs and pacing, in microseconds and milliseconds. */
static inline int64_t vz_mono_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static inline int64_t vz_mono_ms(void) { return vz_mono_us() / 1000; }

/* The real-time moment 'ms' milliseconds from now, normalised: the deadline
 * form pthread_cond_timedwait takes on a default condition variable. */
static inline struct timespec vz_deadline_after_ms(uint32_t ms)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += (time_t)(ms / 1000);
    t.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

static inline uint16_t vz_rd_u16le(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint16_t)(b[0] | (b[1] << 8));
}

/* Sensor samples come big-endian. */
static inline uint16_t vz_rd_u16be(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint16_t)((b[0] << 8) | b[1]);
}

static inline uint32_t vz_rd_u32le(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

static inline uint64_t vz_rd_u64le(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint64_t)vz_rd_u32le(b) | ((uint64_t)vz_rd_u32le(b + 4) << 32);
}

static inline int16_t vz_rd_s16le(const void *p)
{
    return (int16_t)vz_rd_u16le(p);
}

static inline int32_t vz_rd_s32le(const void *p)
{
    return (int32_t)vz_rd_u32le(p);
}

static inline float vz_rd_f32le(const void *p)
{
    uint32_t u = vz_rd_u32le(p);
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

static inline double vz_rd_f64le(const void *p)
{
    uint64_t u = vz_rd_u64le(p);
    double d;
    memcpy(&d, &u, sizeof d);
    return d;
}

static inline void vz_wr_u16le(void *p, uint16_t v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
}

static inline void vz_wr_u32le(void *p, uint32_t v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
    b[3] = (uint8_t)(v >> 24);
}

static inline void vz_wr_u64le(void *p, uint64_t v)
{
    vz_wr_u32le(p, (uint32_t)v);
    vz_wr_u32le((uint8_t *)p + 4, (uint32_t)(v >> 32));
}

static inline void vz_wr_f32le(void *p, float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    vz_wr_u32le(p, u);
}

static inline void vz_wr_f64le(void *p, double d)
{
    uint64_t u;
    memcpy(&u, &d, sizeof u);
    vz_wr_u64le(p, u);
}

/* ---- float to integer with the x86 meaning ----
 * NaN, infinities and values outside the int32 range give INT32_MIN (the
 * "integer indefinite" of cvttss2si), never undefined behaviour. */

static inline int32_t vz_f2i_trunc(float f)
{
    /* Explicit range test rather than cvttss2si intrinsics: compilers fold
     * those at compile time with saturation, not with the x86 result. */
    if (!(f >= -2147483648.0f && f < 2147483648.0f))
        return INT32_MIN;
    return (int32_t)f;
}

static inline int32_t vz_d2i_trunc(double d)
{
    if (!(d > -2147483649.0 && d < 2147483648.0))
        return INT32_MIN;
    return (int32_t)d;
}

/* Round to nearest, ties to even (cvtss2si in the default rounding mode). */
static inline int32_t vz_f2i_round(float f)
{
    float r = __builtin_nearbyintf(f);
    if (!(r >= -2147483648.0f && r < 2147483648.0f))
        return INT32_MIN;
    return (int32_t)r;
}

static inline int32_t vz_d2i_round(double d)
{
    double r = __builtin_nearbyint(d);
    if (!(r >= -2147483648.0 && r < 2147483648.0))
        return INT32_MIN;
    return (int32_t)r;
}

/* ---- allocation failure ----
 * A fixed internal buffer, lock or condition that cannot be had ends the
 * process: an ERROR line naming the caller, then exit(status) with the
 * status the owning module gives (-3 buffers, -1 locks and conditions...). */
__attribute__((noreturn)) void vz_fatal_exit(const char *func, const char *what, int status);

/* malloc/calloc that end the process through vz_fatal_exit on failure. */
void *vz_xmalloc(size_t n, const char *func, int status);
void *vz_xcalloc(size_t count, size_t size, const char *func, int status);

/* ---- temporary files ----
 * Creates a new file beside 'target' (same folder, so that a rename replaces
 * the target in one step) under a name no other file has: the target's name,
 * '.', 'tag', '.', the process id and a sequence number, created
 * exclusively. Its name goes into tmp (room bytes); returns the descriptor
 * (open for reading and writing), or -1 with errno set. Only the file this
 * call created is the caller's to remove. */
int vz_create_beside(const char *target, const char *tag, char *tmp, size_t room);

#ifdef __cplusplus
}
#endif

#endif
