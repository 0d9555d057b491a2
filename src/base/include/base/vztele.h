/*
 * Parameter telemetry hooks. A driver may publish a table of named tuning
 * values to a telemetry backend. No backend is attached in this library, so
 * registration yields no handle and the other calls do nothing; drivers call
 * them unconditionally.
 */
#ifndef VZTELE_H
#define VZTELE_H

#include <stdbool.h>
#include <stdint.h>

#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Row type codes. */
enum { VZTELE_TYPE_BOOL = 5, VZTELE_TYPE_U16 = 6, VZTELE_TYPE_U32 = 7, VZTELE_TYPE_FLOAT = 9 };

typedef struct {
    const char *name; /* the driver's field name, e.g. "f_en_hysteresis" */
    uint32_t type;    /* VZTELE_TYPE_* */
    void *value;      /* the live variable in the driver's state */
} vztele_param_t;

VZ_API void vztele_init(void);
VZ_API void vztele_uninit(void);
VZ_API bool vztele_is_enabled(void);
/* Returns a registration handle, or null (always, without a backend). */
VZ_API void *vztele_register(vztele_param_t *table, int count);
VZ_API void vztele_unregister(void *handle);
VZ_API void vztele_sync(void *handle, int local2tele);

#ifdef __cplusplus
}
#endif

#endif
