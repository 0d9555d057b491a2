/* Process-wide state of the library that other core files read. */
#ifndef VZ_INIT_H
#define VZ_INIT_H

#include "algo/vz_cmap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The colour-map context built by vezor_init; null while the library is
 * not started. */
vz_cmap_ctx_t *vz_core_cmap(void);

/* The path prefix buffer (256 bytes, always terminated); open devices point
 * their expath at it. */
char *vz_core_path_prefix(void);

#ifdef __cplusplus
}
#endif

#endif
