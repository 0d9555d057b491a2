/*
 * The receive time of a frame from the time of day the camera stamped in
 * its descriptor (bits 0-4 hour, 5-10 minute, 11-16 second, 17-31
 * microseconds / 64), on today's UTC date. Shared by the chip drivers.
 */
#ifndef VZ_DRV_TIME_H
#define VZ_DRV_TIME_H

#include <time.h>

#include "vezor.h"

static inline void vz_drv_rx_time(uint32_t packed, vezor_frame_info_t *info)
{
    const time_t now = time(NULL);
    struct tm t;
    gmtime_r(&now, &t);
    t.tm_hour = (int)(packed & 0x1F);
    t.tm_min = (int)((packed >> 5) & 0x3F);
    t.tm_sec = (int)((packed >> 11) & 0x3F);
    info->rx_ts = (uint32_t)timegm(&t);
    info->rx_us = (packed >> 17) * 64;
}

#endif
