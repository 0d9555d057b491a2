#ifndef VZT_C_CALLER_H
#define VZT_C_CALLER_H

#include <stdint.h>

#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The filter switches called from C with a raw id. */
int vzt_c_filter_enable(vezor_dev_t *dev, int32_t id, const vezor_filter_args_u *args);
int vzt_c_filter_disable(vezor_dev_t *dev, int32_t id);

#ifdef __cplusplus
}
#endif

#endif
