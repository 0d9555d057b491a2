/* Library start-up as the layer above the drivers calls it. */
#ifndef VZ_CORE_START_H
#define VZ_CORE_START_H

#ifdef __cplusplus
extern "C" {
#endif

/* Everything vezor_init does but hand over the driver registry
 * (vz_core_set_drv_find): logger, transports, colour map, telemetry. A
 * second call before vezor_uninit does nothing. */
void vz_core_start(const char *log_fname);

#ifdef __cplusplus
}
#endif

#endif
