/* The transport parameter item: the unit of the device's parameter protocol. */
#ifndef VZ_PARAM_ITEM_H
#define VZ_PARAM_ITEM_H

#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
/* 20 bytes on the wire: id (low byte of the public id), value length, value. */
typedef struct {
    uint8_t param_id;
    uint8_t param_val_len;
    vezor_param_val_u param_val;
} vezor_ll_param_item_t;
#pragma pack(pop)

#ifdef __cplusplus
}
#endif

#endif
