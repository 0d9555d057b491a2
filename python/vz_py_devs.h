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

/* A module call's count on one device; a local of the wrapper, linked into
 * its thread's list while it holds. */
typedef struct vz_py_hold {
    struct vz_py_hold *next; /* the thread's other holds */
    PyObject *state;         /* capsule with a reference of its own; null: nothing held */
    int closed;              /* the argument named a device closing or closed */
} vz_py_hold_t;
#define VZ_PY_HOLD_INIT {NULL, NULL, 0}

/* Counts the call on the device of 'state': 1, or 0 when the device is
 * closing or closed (nothing held). Interpreter lock held. */
int vz_py_hold(vz_py_hold_t *h, PyObject *state);

/* Ends the count (nothing when 'h' holds nothing). When its thread asked a
 * close of the device and holds it no more, the close runs here.
 * Interpreter lock held; it is released while the close waits. */
void vz_py_release(vz_py_hold_t *h);

/* dev_close of a device open in the module. Runs the close now when the
 * thread holds no call on it, or else leaves it to the thread's last call
 * on it (when 'may_defer'). 1 when the device is closed on return.
 * Interpreter lock held. */
int vz_py_dev_close(PyObject *state, int may_defer);

#ifdef __cplusplus
}
#endif

#endif
