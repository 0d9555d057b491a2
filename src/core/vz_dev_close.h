/* Tearing a device handle down, shared by close and by a failed open. */
#ifndef VZ_DEV_CLOSE_H
#define VZ_DEV_CLOSE_H

#include "vezor.h"

/*
 * Frees the handle of 'dev' and all it owns, in the reverse order of open,
 * whatever part of it was built: closes the transport first when ll_open,
 * then the driver, the reassembler, the locks and buffers, the record's lock,
 * a replay name the library allocated, and the record itself when the
 * library allocated it and free_record is set.
 */
void vz_dev_teardown(vezor_dev_t *dev, bool ll_open, bool free_record);

/* vezor_dev_close without freeing the record (a reopen reuses it). The
 * handle stays when calls in progress outlast the wait. */
void vz_dev_close_keep_record(vezor_dev_t *dev);

#endif
