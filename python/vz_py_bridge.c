/*
 * Hand-written half of the Python module: integer rules, numpy's array
 * interface, the typed-array registry and the capture callback bridge.
 */
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL vz_py_numpy_api
#include "vz_py_bridge.h"
#include "vz_py_ptrmap.h"

#include <numpy/arrayobject.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

/* ---- integers ---- */

int vz_py_plain_long(PyObject *obj, long *out)
{
    long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred())
        return 0;
    /* The module's integers are 32-bit C longs: anything wider is refused as
     * that interpreter refuses it, before the library sees a value. */
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
        return 0;
    }
    *out = v;
    return 1;
}

/* ---- numpy ---- */

/* The array interface this module was built for: ABI 0x1000009, feature
 * level 12 (numpy 1.17) or later. */
#define VZ_NPY_ABI 0x1000009u
#define VZ_NPY_FEATURE 0xcu

static int import_array_api(void)
{
    PyObject *mod = PyImport_ImportModule("numpy.core.multiarray");
    if (!mod)
        return -1;
    PyObject *capi = PyObject_GetAttrString(mod, "_ARRAY_API");
    Py_DECREF(mod);
    if (!capi) {
        PyErr_SetString(PyExc_AttributeError, "_ARRAY_API not found");
        return -1;
    }
    if (!PyCapsule_CheckExact(capi)) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        Py_DECREF(capi);
        return -1;
    }
    void **api = (void **)PyCapsule_GetPointer(capi, NULL);
    Py_DECREF(capi); /* numpy's module keeps the table alive */
    if (!api) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        return -1;
    }
    vz_py_numpy_api = api;
    unsigned abi = PyArray_GetNDArrayCVersion();
    if (abi != VZ_NPY_ABI) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     VZ_NPY_ABI, abi);
        return -1;
    }
    unsigned feature = PyArray_GetNDArrayCFeatureVersion();
    if (feature < VZ_NPY_FEATURE) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against API version 0x%x but this version of numpy is 0x%x",
                     VZ_NPY_FEATURE, feature);
        return -1;
    }
    int endian = PyArray_GetEndianness();
    if (endian == NPY_CPU_UNKNOWN_ENDIAN) {
        PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as unknown endian");
        return -1;
    }
    if (endian != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as little endian, but "
                                            "detected different endianness at runtime");
        return -1;
    }
    return 0;
}

int vz_py_import_numpy(void)
{
    if (import_array_api() == 0)
        return 0;
    vz_py_numpy_api = NULL; /* never half a table */
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    return -1;
}

/* ---- typed arrays ----
 * Blocks made by the constructors, with their element counts. Constructors
 * and destructors run with the interpreter lock released, so the table has
 * its own mutex. */

static pthread_mutex_t g_arr_mu = PTHREAD_MUTEX_INITIALIZER;
static vz_py_ptrmap_t g_arr = VZ_PY_PTRMAP_INIT; /* block -> element count */

void *vz_py_array_new(size_t n, size_t size)
{
    /* No Python object can be larger either. */
    if (size && n > (size_t)PY_SSIZE_T_MAX / size)
        return NULL;
    /* One element at least, so that every array has its own address. */
    void *p = calloc(n ? n : 1, size);
    if (!p)
        return NULL;
    pthread_mutex_lock(&g_arr_mu);
    int ok = vz_py_ptrmap_put(&g_arr, p, (void *)(uintptr_t)n);
    pthread_mutex_unlock(&g_arr_mu);
    if (!ok) {
        free(p);
        return NULL;
    }
    return p;
}

void vz_py_array_free(void *p)
{
    if (!p)
        return;
    pthread_mutex_lock(&g_arr_mu);
    int ours = vz_py_ptrmap_del(&g_arr, p, NULL);
    pthread_mutex_unlock(&g_arr_mu);
    if (ours)
        free(p);
}

int vz_py_array_count(const void *p, size_t *n)
{
    pthread_mutex_lock(&g_arr_mu);
    void **v = vz_py_ptrmap_get(&g_arr, p);
    if (v)
        *n = (size_t)(uintptr_t)*v;
    pthread_mutex_unlock(&g_arr_mu);
    return v != NULL;
}

int vz_py_array_index_ok(const void *p, size_t index)
{
    size_t n = 0;
    return !vz_py_array_count(p, &n) || index < n;
}

/* ---- capture callbacks ----
 * The callables live in the bridge's own table, one row per device record,
 * changed and read only with the interpreter lock held. The record's
 * user_data fields stay the caller's. A row belongs to one device: it goes
 * when the device closes, when a record of the library's is opened at its
 * address and when the caller's record is deleted (vz_py_cb_forget). */

typedef struct vz_cb_row {
    struct vz_cb_row *next;
    const vezor_dev_t *dev;
    PyObject *frdy;
    PyObject *err;
} vz_cb_row_t;

static vz_cb_row_t *g_rows;
static vz_py_hooks_t g_hooks;

static int g_stopped;                /* atomic: the interpreter is going away */
static _Thread_local int tl_callables; /* callables running on this thread */

void vz_py_bridge_stop(void) { __atomic_store_n(&g_stopped, 1, __ATOMIC_SEQ_CST); }

int vz_py_bridge_in_callable(void) { return tl_callables > 0; }

/* Once the exit hook ran or finalisation began, a trampoline takes no
 * interpreter lock (a thread that did would be ended, or reach a torn-down
 * interpreter, inside the library): the request goes on without Python. */
static int python_gone(void)
{
#if PY_VERSION_HEX >= 0x030D0000
    return __atomic_load_n(&g_stopped, __ATOMIC_SEQ_CST) || Py_IsFinalizing();
#else
    return __atomic_load_n(&g_stopped, __ATOMIC_SEQ_CST) || _Py_IsFinalizing();
#endif
}

void vz_py_bridge_set_hooks(const vz_py_hooks_t *hooks) { g_hooks = *hooks; }

/* The row of 'dev', made when 'make' is set. Lock held. */
static vz_cb_row_t *cb_row(const vezor_dev_t *dev, int make)
{
    for (vz_cb_row_t *r = g_rows; r; r = r->next)
        if (r->dev == dev)
            return r;
    if (!make)
        return NULL;
    vz_cb_row_t *r = (vz_cb_row_t *)calloc(1, sizeof *r);
    if (!r)
        return NULL;
    r->dev = dev;
    r->next = g_rows;
    g_rows = r;
    return r;
}

/* The callable of one role with a reference of its own, or null. Lock held. */
static PyObject *cb_take(const vezor_dev_t *dev, int role_err)
{
    vz_cb_row_t *r = cb_row(dev, 0);
    PyObject *cb = r ? (role_err ? r->err : r->frdy) : NULL;
    Py_XINCREF(cb);
    return cb;
}

/* Calls the callable of one role with the device proxy and, for frames, a
 * proxy owning a copy of the frame record or, for errors, the code and the
 * argument. Its result; null when nothing was called or it raised. Lock
 * held. */
static PyObject *cb_call(vezor_dev_t *dev, int role_err, void *arg, int32_t code)
{
    /* After a callable raised, the rest of the request runs without Python:
     * the call returns with that exception. Once the exit hook has begun
     * (it holds the lock as it says so), a trampoline that was waiting for
     * the lock calls nothing either. */
    PyObject *cb = PyErr_Occurred() || python_gone() ? NULL : cb_take(dev, role_err);
    if (!cb)
        return NULL;
    PyObject *res = NULL;
    PyObject *pd = g_hooks.wrap_dev(dev);
    PyObject *px = !pd ? NULL
                   : role_err ? g_hooks.wrap_voidp(arg)
                              : g_hooks.wrap_frame_copy((const vezor_frame_t *)arg);
    tl_callables++;
    if (px)
        res = role_err ? PyObject_CallFunction(cb, "OiO", pd, (int)code, px)
                       : PyObject_CallFunctionObjArgs(cb, pd, px, NULL);
    tl_callables--;
    Py_XDECREF(px);
    Py_XDECREF(pd);
    Py_DECREF(cb);
    return res;
}

static void on_cap_frdy(vezor_dev_t *dev, vezor_frame_t *frame)
{
    if (python_gone())
        return;
    PyGILState_STATE st = PyGILState_Ensure();
    PyObject *res = cb_call(dev, 0, frame, 0);
    Py_XDECREF(res);
    PyGILState_Release(st);
}

/* Capture goes on exactly when the callable returned True. */
static bool on_cap_error(vezor_dev_t *dev, int32_t code, void *arg)
{
    if (python_gone())
        return false; /* capture stops and the request ends */
    PyGILState_STATE st = PyGILState_Ensure();
    PyObject *res = cb_call(dev, 1, arg, code);
    bool go_on = res == Py_True;
    Py_XDECREF(res);
    PyGILState_Release(st);
    return go_on;
}

/* Keeps 'callable' in the row of 'dev' for one role. */
static void cb_keep(vezor_dev_t *dev, PyObject *callable, int role_err)
{
    PyGILState_STATE st = PyGILState_Ensure();
    vz_cb_row_t *r = dev ? cb_row(dev, 1) : NULL;
    if (r) {
        PyObject **slot = role_err ? &r->err : &r->frdy;
        PyObject *old = *slot;
        Py_XINCREF(callable);
        *slot = callable;
        Py_XDECREF(old); /* last: its destructor may run Python code */
    }
    PyGILState_Release(st);
}

void vz_py_cb_forget(const vezor_dev_t *dev)
{
    for (vz_cb_row_t **p = &g_rows; *p; p = &(*p)->next) {
        vz_cb_row_t *r = *p;
        if (r->dev != dev)
            continue;
        *p = r->next;
        PyObject *frdy = r->frdy, *err = r->err;
        free(r);
        Py_XDECREF(frdy); /* last: their destructors may run Python code */
        Py_XDECREF(err);
        return;
    }
}

void py_vezor_cap_set_callback_on_frame_ready(vezor_dev_t *dev, PyObject *callable)
{
    cb_keep(dev, callable, 0);
    vezor_cap_set_callback_on_frame_ready(dev, on_cap_frdy);
}

void py_vezor_cap_set_callback_on_error(vezor_dev_t *dev, PyObject *callable)
{
    cb_keep(dev, callable, 1);
    vezor_cap_set_callback_on_error(dev, on_cap_error);
}
