/*
 * Devices opened through the Python module: which are open, the module
 * calls in progress on each, their close, and the exit hook.
 *
 * A close goes to the library at once, as a C program's close would: from
 * a callable (a frame-ready or error callback, or a signal handler inside
 * one) the library hands it to the frame request whose callback runs,
 * which takes no more frames, runs no more callables and carries the close
 * out as it returns; from any other thread the library stops capture,
 * waits for its calls and closes. The module learns
 * the outcome when the library's part is over (the close returned, or the
 * request it was handed to returned): the device closed, or the library
 * kept it for a later close.
 *
 * Memory a module call reads beside the library stays valid. A record the
 * library allocated (vezor_dev_open_by_uri) is taken over at open and
 * freed by the module once the device is closed and no module call counts
 * itself on it (a hold); a caller's record is kept while open, and while a
 * count (a module call, a close, the exit hook) may still pass it to the
 * library, whatever the caller drops meanwhile. Memory of
 * the device's handle (its lens switches, the pointers a device put into a
 * caller's record) is used by a call from the moment its arguments are all
 * converted and found open to its return, a span that never waits for a
 * callback: a close marks the device closing, so that no such use begins,
 * and waits for those under way before it asks the library.
 */
#ifndef VZ_PY_DEVS_H
#define VZ_PY_DEVS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "vezor.h"
#include "vz_py_recs.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { VZ_PY_DEV_OPEN, VZ_PY_DEV_CLOSING, VZ_PY_DEV_CLOSED };

/* One device as the module opened it. Proxies of the device and of memory
 * it owns carry its capsule in their chains (vz_py_guard.i). Read and
 * changed with the interpreter lock held. */
typedef struct {
    vezor_dev_t *dev;      /* fixed at open; kept while calls > 0, then only compared */
    int owns_record;       /* the library allocated the record; the module frees it after the close */
    int rec_used;          /* a caller's record: the counts hold one use of it (vz_py_recs.h) */
    int phase;             /* VZ_PY_DEV_* */
    int handed;            /* the library handed the close to a frame request of the device */
    unsigned closes;       /* module closes inside the library's close of the device */
    unsigned requests;     /* module frame requests of the device inside the library */
    unsigned calls;        /* module calls counted on the device */
    unsigned readers;      /* calls using memory of its handle; also under g_calls_mu
                              (vz_py_devs.c), for the close that waits for them */
    PyObject *rec;         /* the caller's record proxy the device was opened from, kept
                              while open */
} vz_py_dev_t;

/* The state behind a capsule of ours, or null for any other object. */
vz_py_dev_t *vz_py_dev_of(PyObject *capsule);

/* The capsule (borrowed) of the device at 'dev' that is open or closing in
 * the module, or null. */
PyObject *vz_py_dev_find(const vezor_dev_t *dev);

/* The library opened 'dev' (from the caller's record proxy 'rec', or null
 * for a record of the library's): its capsule (borrowed), null when none
 * could be made. A record the library allocated becomes the module's, its
 * file name with it; what the bridge kept for an earlier record at its
 * address is dropped. */
PyObject *vz_py_dev_opened(vezor_dev_t *dev, PyObject *rec);

/* Records one argument shows: its own and those it points into. */
#define VZ_PY_HOLD_USES 6

/* A module call's count on one device, and its uses of the records one
 * argument shows (vz_py_recs.h); a local of the wrapper. */
typedef struct {
    PyObject *state;         /* capsule with a reference of its own; null: nothing held */
    int closed;              /* the argument named a device closing or closed */
    PyObject *closing;       /* that device's state (borrowed from the argument), or null */
    int opening;             /* the call registered an open of its record (vz_py_open_begin) */
    int reading;             /* the call uses memory of the device's handle */
    int n_uses;
    const void *uses[VZ_PY_HOLD_USES];
} vz_py_hold_t;
#define VZ_PY_HOLD_INIT {NULL, 0, NULL, 0, 0, 0, {NULL}}

/* Counts the call on the device of 'state': 1, or 0 when the device is
 * closing or closed (nothing held). */
int vz_py_hold(vz_py_hold_t *h, PyObject *state);

/* All arguments are converted and the device 'h' holds is open: the call
 * is about to use the memory at 'p', which its argument shows. Memory of
 * the device's handle (outside its record) counts as in use until
 * vz_py_release. */
void vz_py_reading(vz_py_hold_t *h, const void *p);

/* Counts the call's use of the record at 'p' (vz_py_recs.h) until
 * vz_py_release. 0 with MemoryError set when it cannot. */
int vz_py_hold_use(vz_py_hold_t *h, const void *p);

/* Whether a call other than the one of 'h' uses a record 'h' uses. */
int vz_py_used_by_others(const vz_py_hold_t *h);

/* Ends the count and the uses (nothing when 'h' holds none). A record
 * whose free waited for the call is freed here, a closed device's record of
 * the library's included. */
void vz_py_release(vz_py_hold_t *h);
/* Ends the count on the device only: the call closes it (a close waits for
 * the device's other calls) and still passes the records it uses. */
void vz_py_release_device(vz_py_hold_t *h);

/* dev_close of a device open in the module: the library closes it (see
 * above). A close of a device whose close is under way returns at once
 * from a callable; from another thread it returns once that close is over
 * (and takes the device up again when the library kept it). When a use of
 * the handle's memory does not end within the library's bound, the device
 * stays open. 1 when the device is closed on return. */
int vz_py_dev_close(PyObject *state);

/* The state (borrowed) of the device open or closing in the module whose
 * record holds the address 'p', or null. */
PyObject *vz_py_dev_owning(const void *p);

/* ---- opens of a caller's record ----
 * One open of a record at a time, and none while its device closes: an
 * open waits for another thread's open or close of the same record (one
 * from a callable is refused instead), so that the module's view of the
 * device is the one the library ends with. */

/* Before the library opens the caller's record 'dev': waits as above, then
 * takes a hold on the device open there (when 'h' holds none). 0 when the
 * open is refused. Releases the interpreter lock while it waits. */
int vz_py_open_begin(vz_py_hold_t *h, vezor_dev_t *dev);
/* The open of 'dev' that 'h' registered is over (its result registered). */
void vz_py_open_end(vz_py_hold_t *h, vezor_dev_t *dev);
/* Waits until no open of 'dev' is under way. */
void vz_py_open_wait(const vezor_dev_t *dev);

/* ---- frame requests ----
 * cap_get_frames, cap_get_frame and cap_snapshot count themselves on their
 * device ('h' holds it, or nothing for a record the module does not know)
 * while they are inside the library. Once the exit hook has begun, enter
 * refuses them (0). Leave settles a close handed to the request. */
int vz_py_request_enter(vz_py_hold_t *h);
void vz_py_request_leave(vz_py_hold_t *h);

/* The library's word on the calling thread's last call on a device: it was
 * refused because the device is closing or closed (cleared by the
 * reading). Taken before a call on a device and after it: a call that the
 * module let in, on a device open then, but that a close on another thread
 * beat to the library raises as one that began after the close. */
bool vz_dev_take_refused_closed(void);
/* After every library call on a device: takes the library's word, and
 * for a call counted on the device of 'h' returns 1 with ValueError
 * "device is closed" set when the library refused it for the device's
 * close; else 0. */
int vz_py_refused_closed(const vz_py_hold_t *h);

/* The exit hook's registration, at import: the interpreter calls it before
 * it finalises, in the process that imported the module only. 0 with an
 * exception set when it cannot be registered. */
int vz_py_devs_register_exit(void);

#ifdef __cplusplus
}
#endif

#endif
