/* Tearing a device handle down, shared by close and by a failed open. */
#ifndef VZ_DEV_CLOSE_H
#define VZ_DEV_CLOSE_H

#include "vezor.h"

struct vezor_dev_priv_t;

/*
 * Frees handle p of 'dev' and all it owns, in the reverse order of open,
 * whatever part of it was built: takes it out of the record (when still
 * there), closes the transport first when ll_open, then the driver, the
 * reassembler, the locks and buffers, and with free_record a replay name
 * the library allocated and the record itself when the library allocated
 * it. No call may be counted on p.
 */
void vz_dev_teardown(vezor_dev_t *dev, vezor_dev_priv_t *p, bool ll_open, bool free_record);

/* With free_record, frees what vezor_dev_open_by_uri allocated: the replay
 * name and the record. */
void vz_dev_free_record(vezor_dev_t *dev, bool free_record);

/* vezor_dev_close without freeing the record (a reopen reuses it). The
 * handle stays when calls in progress outlast the wait. */
void vz_dev_close_keep_record(vezor_dev_t *dev);

#endif
