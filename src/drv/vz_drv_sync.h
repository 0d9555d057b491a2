/*
 * The sync-delay request both chip drivers send when their interference
 * check finds the frame disturbed: a delay of 0 asks the camera for a random
 * one.
 */
#ifndef VZ_DRV_SYNC_H
#define VZ_DRV_SYNC_H

#include <string.h>

#include "vezor.h"

static inline vezor_param_item_t vz_drv_sync_delay_item(uint16_t delay)
{
    vezor_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = PARAM_SYNC_DELAY;
    it.param_val_len = sizeof it.param_val.sync_delay;
    it.param_val.sync_delay.delay = delay;
    it.param_val.sync_delay.random_delay_en = (uint8_t)(delay == 0);
    return it;
}

#endif
