/* Closing a device, and tearing a handle down (shared by close and by a
 * failed open). */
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

/* What the close of a stale handle, asked by an open, came to. */
enum class vz_close_result {
    closed,  /* the record has no handle now */
    kept,    /* calls outlasted the wait: the handle stays for a later close */
    closing, /* from a callback: the handle's close is under way on another
                thread or was handed to a frame request that runs a
                callback; the open may not wait for it */
};

/* vezor_dev_close without freeing the record (a reopen reuses it), asked
 * by an open that holds the record's lifecycle hold. A close it hands to a
 * frame request frees a record the library allocated, as the failed open
 * that follows would. */
vz_close_result vz_dev_close_for_open(vezor_dev_t *dev);

/* Finishes, on the thread of the frame request whose outermost call is
 * returning, the close a callback handed to it. */
void vz_dev_finish_handed_close(vezor_dev_t *dev, vezor_dev_priv_t *p);

#endif
