/*
 * The library's one logging facility. A context has two sinks, the console
 * (standard output, coloured on a terminal) and an optional file that can
 * rotate by size to one backup name. A null context means the process-wide
 * default context, opened by vezor_init.
 */
#ifndef VZ_LOG_H
#define VZ_LOG_H

#include <stdarg.h>
#include <stdint.h>

#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vz_log_lock vz_log_lock_t;

typedef struct {
    void *fp;                /* FILE *: the open log file, or null */
    char *fpath;             /* owned copy of the log file name */
    char tag[32];            /* prefix tag of calls that give none */
    uint32_t level[3];       /* thresholds: 0 console, 1 file, 2 stored only */
    uint8_t flush[3];        /* flush the sink after each line */
    uint8_t inited;          /* set last by a successful vz_log_init */
    vz_log_lock_t *lk;       /* mutex and rotation state, owned */
} vz_log_ctx_t;

VZ_API vz_log_ctx_t *vz_log_default(void);
VZ_API vz_log_ctx_t *vz_log_init(vz_log_ctx_t *ctx, const char *fname, const char *tag);
VZ_API int vz_log_uninit(vz_log_ctx_t *ctx);
/* Sets one sink's threshold and flush flag: 1 when set, 0 when not. */
VZ_API int vz_log_cfg(vz_log_ctx_t *ctx, uint32_t sink, uint32_t level, uint8_t flush);
VZ_API void vz_log_rotate_enable(vz_log_ctx_t *ctx, const char *backup_name, uint64_t limit);
VZ_API void vz_log_rotate_disable(vz_log_ctx_t *ctx);
VZ_API void vz_log_reload(vz_log_ctx_t *ctx, int truncate);

VZ_API void vz_log_vfprintf(vz_log_ctx_t *ctx, int level, int raw, const char *tag,
                            const char *fmt, va_list ap) __attribute__((format(printf, 5, 0)));
VZ_API void vz_log_fprintf(vz_log_ctx_t *ctx, int level, int raw, const char *tag,
                           const char *fmt, ...) __attribute__((format(printf, 5, 6)));
VZ_API void vz_log(vz_log_ctx_t *ctx, int level, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
VZ_API void vz_log_raw(vz_log_ctx_t *ctx, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
VZ_API void vz_log_hex(vz_log_ctx_t *ctx, int level, const void *data, int len, int with_prefix);
VZ_API void vz_log_memstr(vz_log_ctx_t *ctx, int level, const void *data, uint32_t len,
                          uint32_t text_size, int with_prefix);

/* Module logging: the format starts with "[%s]", filled with the function's name. */
#define VZ_LOGT(fmt, ...) vz_log(0, LOG_LEVEL_TRACE, "TRC", fmt, __func__, ##__VA_ARGS__)
#define VZ_LOGD(fmt, ...) vz_log(0, LOG_LEVEL_DEBUG, "DBG", fmt, __func__, ##__VA_ARGS__)
#define VZ_LOGN1(fmt, ...) vz_log(0, LOG_LEVEL_NOTICE1, "DBG", fmt, __func__, ##__VA_ARGS__)
#define VZ_LOGN2(fmt, ...) vz_log(0, LOG_LEVEL_NOTICE2, "DBG", fmt, __func__, ##__VA_ARGS__)
#define VZ_LOGI(fmt, ...) vz_log(0, LOG_LEVEL_INFO, "INF", fmt, __func__, ##__VA_ARGS__)
#define VZ_LOGW(fmt, ...) vz_log(0, LOG_LEVEL_WARN, "WRN", fmt, __func__, ##__VA_ARGS__)
#define VZ_LOGE(fmt, ...) vz_log(0, LOG_LEVEL_ERROR, "ERR", fmt, __func__, ##__VA_ARGS__)
/* The same, for a helper that logs on behalf of the function named fn. */
#define VZ_LOG_AS(fn, lvl, tag, fmt, ...) vz_log(0, lvl, tag, fmt, fn, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
