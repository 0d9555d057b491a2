/*
 * Devices opened through the Python module: the open list, the count of
 * module calls in progress per device, and the close that waits for them.
 *
 * Lock rule: the open list, each state's phase, closer and rec, and every
 * thread's list of holds are read and changed with the interpreter lock
 * held. A state's count of calls is changed with the interpreter lock held
 * and under g_calls_mu, and read under g_calls_mu alone by a close that
 * waits with the interpreter lock released. g_calls_mu is never held while
 * the interpreter lock is taken.
 */
#include "vz_py_devs.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include "vz_py_bridge.h"

#define VZ_PY_DEV_STATE "_vezor.device_state"

/* As long as the library waits for calls to leave before it keeps a
 * device for a later close. */
#define VZ_PY_CLOSE_WAIT_S 20

static pthread_mutex_t g_calls_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_calls_cv; /* a count fell to 0; on the monotonic clock */
static pthread_once_t g_calls_once = PTHREAD_ONCE_INIT;

static PyObject **g_open; /* capsules of the devices open or closing, with references */
static size_t g_open_n, g_open_cap;

static _Thread_local vz_py_hold_t *tl_holds;

static void calls_init(void)
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&g_calls_cv, &a);
    pthread_condattr_destroy(&a);
}

static void state_free(PyObject *capsule)
{
    vz_py_dev_t *st = (vz_py_dev_t *)PyCapsule_GetPointer(capsule, VZ_PY_DEV_STATE);
    if (st)
        Py_XDECREF(st->rec);
    free(st);
}

vz_py_dev_t *vz_py_dev_of(PyObject *capsule)
{
    if (!capsule || !PyCapsule_CheckExact(capsule) || !PyCapsule_IsValid(capsule, VZ_PY_DEV_STATE))
        return NULL;
    return (vz_py_dev_t *)PyCapsule_GetPointer(capsule, VZ_PY_DEV_STATE);
}

PyObject *vz_py_dev_find(const vezor_dev_t *dev)
{
    for (size_t i = 0; dev && i < g_open_n; i++)
        if (vz_py_dev_of(g_open[i])->dev == dev)
            return g_open[i];
    return NULL;
}

PyObject *vz_py_dev_opened(vezor_dev_t *dev, PyObject *rec)
{
    PyObject *c = vz_py_dev_find(dev);
    if (c || !dev)
        return c;
    if (g_open_n == g_open_cap) {
        size_t cap = g_open_cap ? 2 * g_open_cap : 8;
        PyObject **t = (PyObject **)realloc(g_open, cap * sizeof *t);
        if (!t)
            return NULL;
        g_open = t;
        g_open_cap = cap;
    }
    vz_py_dev_t *st = (vz_py_dev_t *)calloc(1, sizeof *st);
    c = st ? PyCapsule_New(st, VZ_PY_DEV_STATE, state_free) : NULL;
    if (!c) {
        free(st);
        PyErr_Clear();
        return NULL;
    }
    st->dev = dev;
    st->freed_by_close = dev->alloc_flag != 0;
    st->phase = VZ_PY_DEV_OPEN;
    if (rec) {
        Py_INCREF(rec);
        st->rec = rec;
    }
    g_open[g_open_n++] = c;
    /* A record of the library's may lie where a closed one lay: what the
     * bridge kept for that address belongs to no device now. */
    if (!rec)
        vz_py_cb_forget(dev);
    return c;
}

static void unlist(PyObject *capsule)
{
    for (size_t i = 0; i < g_open_n; i++) {
        if (g_open[i] != capsule)
            continue;
        g_open[i] = g_open[--g_open_n];
        Py_DECREF(capsule);
        return;
    }
}

/* ---- calls in progress ---- */

static int thread_holds(PyObject *state)
{
    for (const vz_py_hold_t *h = tl_holds; h; h = h->next)
        if (h->state == state)
            return 1;
    return 0;
}

int vz_py_hold(vz_py_hold_t *h, PyObject *state)
{
    vz_py_dev_t *st = vz_py_dev_of(state);
    if (!st || st->phase != VZ_PY_DEV_OPEN)
        return 0;
    pthread_mutex_lock(&g_calls_mu);
    st->calls++;
    pthread_mutex_unlock(&g_calls_mu);
    Py_INCREF(state);
    h->state = state;
    h->next = tl_holds;
    tl_holds = h;
    return 1;
}

/* Ends the count of 'h'; the state it held, with the hold's reference. */
static PyObject *unhold(vz_py_hold_t *h)
{
    PyObject *state = h->state;
    if (!state)
        return NULL;
    h->state = NULL;
    for (vz_py_hold_t **p = &tl_holds; *p; p = &(*p)->next)
        if (*p == h) {
            *p = h->next;
            break;
        }
    vz_py_dev_t *st = vz_py_dev_of(state);
    pthread_mutex_lock(&g_calls_mu);
    if (--st->calls == 0) {
        pthread_once(&g_calls_once, calls_init);
        pthread_cond_broadcast(&g_calls_cv);
    }
    pthread_mutex_unlock(&g_calls_mu);
    return state;
}

static int close_now(PyObject *state);

void vz_py_release(vz_py_hold_t *h)
{
    PyObject *state = unhold(h);
    if (!state)
        return;
    vz_py_dev_t *st = vz_py_dev_of(state);
    if (st->phase == VZ_PY_DEV_CLOSING && st->closer == PyThread_get_thread_ident() &&
        !thread_holds(state)) {
        /* The call may be returning an exception (a callable's): the
         * close runs beside it and leaves it as it was. */
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        close_now(state);
        PyErr_Restore(type, value, tb);
    }
    Py_DECREF(state);
}

/* ---- close ---- */

/* Waits, without the interpreter lock, until no module call is counted on
 * the device; 0 when the bound passed first. */
static int wait_calls_left(vz_py_dev_t *st)
{
    pthread_once(&g_calls_once, calls_init);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += VZ_PY_CLOSE_WAIT_S;
    pthread_mutex_lock(&g_calls_mu);
    int rc = 0;
    while (st->calls > 0 && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&g_calls_cv, &g_calls_mu, &deadline);
    int left = st->calls == 0;
    pthread_mutex_unlock(&g_calls_mu);
    return left;
}

/* The device is closed: nothing finds it by its address any more, and what
 * the module kept for it goes. */
static void forget(PyObject *state)
{
    vz_py_dev_t *st = vz_py_dev_of(state);
    st->phase = VZ_PY_DEV_CLOSED;
    PyObject *rec = st->rec;
    st->rec = NULL;
    unlist(state);
    vz_py_cb_forget(st->dev);
    Py_XDECREF(rec); /* last: releasing may run Python code */
}

/* The close proper of a device marked closing, on a thread that holds no
 * call on it: 1 when the library closed it. Otherwise the device is open
 * again, for a later close. */
static int close_now(PyObject *state)
{
    vz_py_dev_t *st = vz_py_dev_of(state);
    vezor_dev_t *dev = st->dev;
    int left, closed = 0;
    Py_INCREF(state);
    Py_BEGIN_ALLOW_THREADS
    pthread_mutex_lock(&g_calls_mu);
    int busy = st->calls > 0;
    pthread_mutex_unlock(&g_calls_mu);
    /* A caller waiting for frames leaves once capture stops; the record
     * stays until this close frees it, so the stop is safe. */
    if (busy)
        vezor_cap_stop(dev);
    left = wait_calls_left(st);
    Py_END_ALLOW_THREADS
    if (left) {
        /* No call is left and none can start. A record the library
         * allocated is freed by the close: forgotten first, so that a
         * record allocated at its address meanwhile is never taken for it. */
        if (st->freed_by_close)
            forget(state);
        Py_BEGIN_ALLOW_THREADS
        vezor_dev_close(dev);
        /* A caller's record tells whether the library kept the device. */
        closed = st->freed_by_close || !__atomic_load_n(&dev->handler, __ATOMIC_ACQUIRE);
        Py_END_ALLOW_THREADS
        if (closed && !st->freed_by_close)
            forget(state);
    }
    st->closer = 0;
    if (!closed)
        st->phase = VZ_PY_DEV_OPEN;
    Py_DECREF(state);
    return closed;
}

int vz_py_dev_close(PyObject *state, int may_defer)
{
    vz_py_dev_t *st = vz_py_dev_of(state);
    if (!st || st->phase != VZ_PY_DEV_OPEN)
        return st && st->phase == VZ_PY_DEV_CLOSED;
    if (thread_holds(state)) {
        if (may_defer) {
            st->phase = VZ_PY_DEV_CLOSING;
            st->closer = PyThread_get_thread_ident();
        }
        return 0;
    }
    st->phase = VZ_PY_DEV_CLOSING;
    return close_now(state);
}
