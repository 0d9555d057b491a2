/*
 * Devices opened through the Python module: which are open, the module
 * calls in progress on each, and their close.
 *
 * A module call counts itself on a device (a hold) while it converts the
 * argument that names the device or its memory, and until its wrapper has
 * built the result: a record the library frees on close is never freed
 * under such a call. A close waits, with the interpreter lock released,
 * until no call is counted, and only then asks the library. A close asked
 * on a thread that holds the device itself (a callable run by the device's
 * frame request, an argument's conversion, a finaliser) takes effect when
 * that thread's last call on the device returns.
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
 * it owns carry its capsule in their chains (vz_py_guard.i). */
typedef struct {
    vezor_dev_t *dev;      /* fixed at open */
    int freed_by_close;    /* fixed at open: the library allocated the record and frees it */
    int phase;             /* VZ_PY_DEV_*; interpreter lock */
    unsigned long closer;  /* thread whose close waits for its own calls to return, or 0;
                              interpreter lock */
    PyObject *rec;         /* the caller's record proxy the device was opened from, kept
                              while open; interpreter lock */
    unsigned calls;        /* module calls counted on the device; g_calls_mu (vz_py_devs.c) */
} vz_py_dev_t;

/* The state behind a capsule of ours, or null for any other object. */
vz_py_dev_t *vz_py_dev_of(PyObject *capsule);

/* The capsule (borrowed) of the device at 'dev' that is open or closing in
 * the module, or null. */
PyObject *vz_py_dev_find(const vezor_dev_t *dev);

/* The library opened 'dev' (from the caller's record proxy 'rec', or null
 * for a record of the library's): its capsule (borrowed), null when none
 * could be made. A record of the library's drops what the bridge kept for
 * an earlier record at its address. */
PyObject *vz_py_dev_opened(vezor_dev_t *dev, PyObject *rec);

/* Records one argument shows: its own and those it points into. */
#define VZ_PY_HOLD_USES 6

/* A module call's count on one device, and its uses of the records one
 * argument shows (vz_py_recs.h); a local of the wrapper, linked into its
 * thread's list while it holds a device. */
typedef struct vz_py_hold {
    struct vz_py_hold *next; /* the thread's other holds */
    PyObject *state;         /* capsule with a reference of its own; null: nothing held */
    int closed;              /* the argument named a device closing or closed */
    PyObject *closing;       /* that device's state (borrowed from the argument), or null */
    int n_uses;
    const void *uses[VZ_PY_HOLD_USES];
} vz_py_hold_t;
#define VZ_PY_HOLD_INIT {NULL, NULL, 0, NULL, 0, {NULL}}

/* Counts the call on the device of 'state': 1, or 0 when the device is
 * closing or closed (nothing held). Interpreter lock held. */
int vz_py_hold(vz_py_hold_t *h, PyObject *state);

/* Counts the call's use of the record at 'p' (vz_py_recs.h) until
 * vz_py_release. 0 with MemoryError set when it cannot. */
int vz_py_hold_use(vz_py_hold_t *h, const void *p);

/* Whether a call other than the one of 'h' uses a record 'h' uses. */
int vz_py_used_by_others(const vz_py_hold_t *h);

/* Ends the count and the uses (nothing when 'h' holds nothing). A record
 * whose free waited for the call is freed here. When its thread asked a
 * close of the device and holds it no more, or a callable's close waits for
 * the device's last call, the close runs here. Interpreter lock held; it is
 * released while the close waits. */
void vz_py_release(vz_py_hold_t *h);

/* dev_close of a device open in the module. Runs the close now when the
 * thread holds no call on it, or else leaves it to the thread's last call
 * on it (when 'may_defer'). Asked from inside a callable while other calls
 * are on the device, it waits for none of them: the device refuses new
 * calls and its last call runs the close. A close of a device whose close is
 * under way on another thread waits for that close. 1 when the device is
 * closed on return. Interpreter lock held. */
int vz_py_dev_close(PyObject *state, int may_defer);

/* The state (borrowed) of the device open or closing in the module whose
 * record holds the address 'p', or null. */
PyObject *vz_py_dev_owning(const void *p);

/* ---- opens of a caller's record ----
 * One open of a record at a time: dev_open waits for another thread's open
 * of the same record, and so does dev_close of a record being opened, so
 * that the module's view of the device is the one the library ends with. */

/* Before the library opens the caller's record 'dev': waits for another
 * open of it, then takes a hold on the device open there meanwhile (when
 * 'h' holds none). Interpreter lock held; released while it waits. */
void vz_py_open_begin(vz_py_hold_t *h, vezor_dev_t *dev);
/* The open of 'dev' is over (its result registered). */
void vz_py_open_end(vezor_dev_t *dev);
/* Waits until no open of 'dev' is under way. */
void vz_py_open_wait(const vezor_dev_t *dev);

/* ---- calls in the library that wait for frames ----
 * cap_get_frames, cap_get_frame and cap_snapshot count themselves while
 * they are inside the library, so that the exit hook knows when the last
 * has left. */
void vz_py_request_enter(void);
void vz_py_request_leave(void);

/* The exit hook's registration, at import: the interpreter calls it before
 * it finalises. 0 with an exception set when it cannot be registered. */
int vz_py_devs_register_exit(void);

#ifdef __cplusplus
}
#endif

#endif
