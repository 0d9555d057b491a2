/*
 * Hand-written half of the Python module _vezor: the integer rules of the
 * 32-bit interpreter the module was designed for, numpy's array interface,
 * the registry of typed arrays made by their constructors, and the capture
 * callback bridge. The generated wrapper (vezor_wrap.c) calls into it and
 * hands it, at start-up, the few proxy makers that need SWIG's runtime.
 */
#ifndef VZ_PY_BRIDGE_H
#define VZ_PY_BRIDGE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>

#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- integers ---- */

/* The plain integer conversion of unsigned scalars: an int in the signed
 * 32-bit range (the interpreter's C long there); its low bits are stored by
 * the caller. 0 with the interpreter's error set otherwise. */
int vz_py_plain_long(PyObject *obj, long *out);

/* ---- numpy ---- */

/* Imports numpy.core.multiarray and its array interface, checking ABI,
 * feature version and byte order. -1 with an exception set on failure. */
int vz_py_import_numpy(void);

/* ---- typed arrays ---- */

/* A zeroed block of n elements of 'size' bytes whose count is remembered;
 * null (MemoryError set by the caller) when it cannot be had. */
void *vz_py_array_new(size_t n, size_t size);
/* Frees a block made by vz_py_array_new and forgets its count; a pointer
 * that is not such a block is left alone. */
void vz_py_array_free(void *p);
/* 1 with the block's element count in 'n' when 'p' is a block of ours; 0
 * for any other pointer (one seen through frompointer has no count). */
int vz_py_array_count(const void *p, size_t *n);
/* 1 when 'index' lies inside the block, or when 'p' is no block of ours (an
 * array seen through frompointer has no count). */
int vz_py_array_index_ok(const void *p, size_t index);

/* ---- capture callbacks ---- */

/* Proxy makers of the wrapper, handed over at start-up. */
typedef struct {
    PyObject *(*wrap_dev)(vezor_dev_t *dev);              /* non-owning */
    PyObject *(*wrap_frame_copy)(const vezor_frame_t *f); /* owns a copy */
    PyObject *(*wrap_voidp)(void *p);                     /* non-owning, None for null */
} vz_py_hooks_t;

void vz_py_bridge_set_hooks(const vz_py_hooks_t *hooks);

/* The bridge's setters: keep 'callable' for the device (dropping the one
 * kept before) and register the trampoline with the library. Called with the
 * interpreter lock released. */
void py_vezor_cap_set_callback_on_frame_ready(vezor_dev_t *dev, PyObject *callable);
void py_vezor_cap_set_callback_on_error(vezor_dev_t *dev, PyObject *callable);

/* Drops the row of 'dev' and the callables it held. Interpreter lock held. */
void vz_py_cb_forget(const vezor_dev_t *dev);

/* From now on the trampolines call no callable and take no interpreter
 * lock: the interpreter is about to finalise. Any thread. */
void vz_py_bridge_stop(void);
/* Whether a callable runs on the calling thread (a close asked from one
 * waits for no other request). */
int vz_py_bridge_in_callable(void);

#ifdef __cplusplus
}
#endif

#endif
