/*
 * Parameter requests both chip drivers build: a zeroed item for one
 * parameter, the host's clock for the camera, and the sync-delay request
 * sent when the interference check finds the frame disturbed (a delay of 0
 * asks the camera for a random one).
 */
#ifndef VZ_DRV_SYNC_H
#define VZ_DRV_SYNC_H

#include <string.h>
#include <sys/time.h>

#include "vezor.h"

/* A request for parameter id carrying len value bytes, all else zero (a
 * transport that answers nothing leaves the value zeroed). */
static inline vezor_param_item_t vz_drv_param_item(vezor_dev_param_e id, uint8_t len)
{
    vezor_param_item_t it;
    memset((void *)&it, 0, sizeof it);
    it.param_id = id;
    it.param_val_len = len;
    return it;
}

/* The host's time of day for the camera's clock, 100 us ahead. */
static inline vezor_param_item_t vz_drv_sync_time_item(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    vezor_param_item_t it =
        vz_drv_param_item(PARAM_SYNC_SYS_TIME, (uint8_t)sizeof it.param_val.sync_time);
    it.param_val.sync_time.sec = (uint32_t)tv.tv_sec;
    it.param_val.sync_time.us = (uint32_t)tv.tv_usec + 100;
    return it;
}

static inline vezor_param_item_t vz_drv_sync_delay_item(uint16_t delay)
{
    vezor_param_item_t it =
        vz_drv_param_item(PARAM_SYNC_DELAY, (uint8_t)sizeof it.param_val.sync_delay);
    it.param_val.sync_delay.delay = delay;
    it.param_val.sync_delay.random_delay_en = (uint8_t)(delay == 0);
    return it;
}

#endif
