/*
 * Devices opened through the Python module: the open list, the count of
 * module calls in progress per device, and the close that waits for them.
 *
 * Lock rule: the open list, each state's phase, closer and rec, and every
 * thread's list of holds are read and changed with the interpreter lock
 * held. A state's count of calls is changed with the interpreter lock held
 * and under g_calls_mu, and read under g_calls_mu alone by a close that
 * waits with the interpreter lock released. g_calls_mu is never held while
 * the interpreter lock is taken. The list of records being opened is read
 * and changed with the interpreter lock held; g_close_gen (a close ended,
 * an open ended) and g_requests (calls inside the library waiting for
 * frames) change under g_calls_mu, and g_calls_cv tells of each change.
 */
#include "vz_py_devs.h"

#include <errno.h>
#include <stdint.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include "vz_py_bridge.h"
#include "vz_py_recs.h"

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

static unsigned long g_close_gen; /* g_calls_mu */
static unsigned g_requests;       /* g_calls_mu */

static const vezor_dev_t **g_opening; /* caller's records being opened */
static size_t g_opening_n, g_opening_cap;

/* A close asked from a callable while other calls were on the device: the
 * device's last call runs it, on whichever thread that is. */
#define VZ_PY_CLOSER_LAST_CALL ((unsigned long)-1)

static void calls_init(void)
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&g_calls_cv, &a);
    pthread_condattr_destroy(&a);
}

/* Tells every waiter of g_calls_cv that a close or an open ended. */
static void ended(void)
{
    pthread_once(&g_calls_once, calls_init);
    pthread_mutex_lock(&g_calls_mu);
    g_close_gen++;
    pthread_cond_broadcast(&g_calls_cv);
    pthread_mutex_unlock(&g_calls_mu);
}

/* Waits, without the interpreter lock, until 'done' holds (read with the
 * interpreter lock) or the bound passes: each look follows a close's or an
 * open's end. */
static void wait_ended(int (*done)(const void *), const void *arg)
{
    pthread_once(&g_calls_once, calls_init);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 2 * VZ_PY_CLOSE_WAIT_S + 5;
    int rc = 0;
    while (!done(arg) && rc != ETIMEDOUT) {
        pthread_mutex_lock(&g_calls_mu);
        unsigned long gen = g_close_gen;
        pthread_mutex_unlock(&g_calls_mu);
        if (done(arg))
            break;
        Py_BEGIN_ALLOW_THREADS
        pthread_mutex_lock(&g_calls_mu);
        while (gen == g_close_gen && rc != ETIMEDOUT)
            rc = pthread_cond_timedwait(&g_calls_cv, &g_calls_mu, &deadline);
        pthread_mutex_unlock(&g_calls_mu);
        Py_END_ALLOW_THREADS
    }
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

PyObject *vz_py_dev_owning(const void *p)
{
    for (size_t i = 0; p && i < g_open_n; i++) {
        uintptr_t a = (uintptr_t)p, b = (uintptr_t)vz_py_dev_of(g_open[i])->dev;
        if (a >= b && a - b < sizeof(vezor_dev_t))
            return g_open[i];
    }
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

int vz_py_hold_use(vz_py_hold_t *h, const void *p)
{
    if (!p || h->n_uses == VZ_PY_HOLD_USES)
        return 1;
    for (int i = 0; i < h->n_uses; i++)
        if (h->uses[i] == p)
            return 1;
    if (!vz_py_use(p))
        return 0;
    h->uses[h->n_uses++] = p;
    return 1;
}

int vz_py_used_by_others(const vz_py_hold_t *h)
{
    for (int i = 0; i < h->n_uses; i++)
        if (vz_py_uses(h->uses[i]) > 1)
            return 1;
    return 0;
}

/* Ends the count of 'h'; the state it held, with the hold's reference, and
 * whether that was the device's last call. */
static PyObject *unhold(vz_py_hold_t *h, int *last)
{
    PyObject *state = h->state;
    *last = 0;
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
        *last = 1;
        pthread_once(&g_calls_once, calls_init);
        pthread_cond_broadcast(&g_calls_cv);
    }
    pthread_mutex_unlock(&g_calls_mu);
    return state;
}

static int close_now(PyObject *state);

void vz_py_release(vz_py_hold_t *h)
{
    int last;
    PyObject *state = unhold(h, &last);
    /* The device first: a record freed here may be the one it was opened
     * from. */
    while (h->n_uses > 0)
        vz_py_unuse(h->uses[--h->n_uses]);
    if (!state)
        return;
    vz_py_dev_t *st = vz_py_dev_of(state);
    if (st->phase == VZ_PY_DEV_CLOSING && !thread_holds(state) &&
        (st->closer == PyThread_get_thread_ident() || (st->closer == VZ_PY_CLOSER_LAST_CALL && last))) {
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
        int how = st->freed_by_close ? VZ_PY_TEXTS_LIBRARY : VZ_PY_TEXTS_CLOSED;
        Py_BEGIN_ALLOW_THREADS
        vezor_dev_close(dev);
        /* A caller's record tells whether the library kept the device. */
        closed = st->freed_by_close || !__atomic_load_n(&dev->handler, __ATOMIC_ACQUIRE);
        /* The library holds none of the record's texts any more. */
        if (closed)
            vz_py_texts_release(dev, sizeof *dev, how);
        Py_END_ALLOW_THREADS
        if (closed && !st->freed_by_close)
            forget(state);
    }
    st->closer = 0;
    if (!closed)
        st->phase = VZ_PY_DEV_OPEN;
    ended();
    Py_DECREF(state);
    return closed;
}

static int not_closing(const void *state)
{
    return vz_py_dev_of((PyObject *)state)->phase != VZ_PY_DEV_CLOSING;
}

int vz_py_dev_close(PyObject *state, int may_defer)
{
    vz_py_dev_t *st = vz_py_dev_of(state);
    if (st && st->phase == VZ_PY_DEV_CLOSING && may_defer && !thread_holds(state) &&
        st->closer != PyThread_get_thread_ident() && !vz_py_bridge_in_callable()) {
        /* Another thread's close is under way: this one returns once it
         * ended. (One asked from a callable waits for nobody.) */
        Py_INCREF(state);
        wait_ended(not_closing, state);
        Py_DECREF(state);
    }
    if (!st || st->phase != VZ_PY_DEV_OPEN)
        return st && st->phase == VZ_PY_DEV_CLOSED;
    if (thread_holds(state)) {
        if (may_defer) {
            st->phase = VZ_PY_DEV_CLOSING;
            st->closer = PyThread_get_thread_ident();
        }
        return 0;
    }
    pthread_mutex_lock(&g_calls_mu);
    int busy = st->calls > 0;
    pthread_mutex_unlock(&g_calls_mu);
    if (busy && may_defer && vz_py_bridge_in_callable()) {
        /* Another device's callable: the device's calls may be inside
         * callables that wait for this one (each closing the other's
         * device), and so may any library call on it (a stop waits for the
         * device's callback). Nothing waits here: the device refuses new
         * calls and its last call closes it. */
        st->phase = VZ_PY_DEV_CLOSING;
        st->closer = VZ_PY_CLOSER_LAST_CALL;
        return 0;
    }
    st->phase = VZ_PY_DEV_CLOSING;
    return close_now(state);
}

/* ---- opens of a caller's record ---- */

static int opening(const vezor_dev_t *dev)
{
    for (size_t i = 0; i < g_opening_n; i++)
        if (g_opening[i] == dev)
            return 1;
    return 0;
}

static int not_opening(const void *dev) { return !opening((const vezor_dev_t *)dev); }

void vz_py_open_wait(const vezor_dev_t *dev)
{
    if (opening(dev))
        wait_ended(not_opening, dev);
}

void vz_py_open_begin(vz_py_hold_t *h, vezor_dev_t *dev)
{
    if (!dev)
        return;
    vz_py_open_wait(dev);
    if (!h->state) {
        /* Opened meanwhile: the open below closes it first, by the
         * module's rule. */
        PyObject *state = vz_py_dev_find(dev);
        if (state)
            vz_py_hold(h, state);
    }
    if (g_opening_n == g_opening_cap) {
        size_t cap = g_opening_cap ? 2 * g_opening_cap : 8;
        const vezor_dev_t **t = (const vezor_dev_t **)realloc(g_opening, cap * sizeof *t);
        if (!t)
            return; /* not listed: a close meanwhile goes to the library as before */
        g_opening = t;
        g_opening_cap = cap;
    }
    g_opening[g_opening_n++] = dev;
}

void vz_py_open_end(vezor_dev_t *dev)
{
    for (size_t i = 0; i < g_opening_n; i++) {
        if (g_opening[i] != dev)
            continue;
        g_opening[i] = g_opening[--g_opening_n];
        ended();
        return;
    }
}

/* ---- calls waiting for frames, and the exit hook ---- */

void vz_py_request_enter(void)
{
    pthread_mutex_lock(&g_calls_mu);
    g_requests++;
    pthread_mutex_unlock(&g_calls_mu);
}

void vz_py_request_leave(void)
{
    pthread_once(&g_calls_once, calls_init);
    pthread_mutex_lock(&g_calls_mu);
    if (--g_requests == 0)
        pthread_cond_broadcast(&g_calls_cv);
    pthread_mutex_unlock(&g_calls_mu);
}

/* Before the interpreter finalises (daemon threads may still be inside the
 * library): callables run no more, capture stops on every device the module
 * knows, and the hook returns once no call waits for frames, so that no
 * thread is inside the library, or about to take the interpreter lock from
 * a callback, when finalisation begins. */
static PyObject *at_exit(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    vz_py_bridge_stop();
    size_t n = g_open_n;
    vz_py_hold_t *holds = (vz_py_hold_t *)calloc(n ? n : 1, sizeof *holds);
    vezor_dev_t **devs = (vezor_dev_t **)calloc(n ? n : 1, sizeof *devs);
    size_t k = 0;
    for (size_t i = 0; holds && devs && i < n; i++) {
        vz_py_hold_t h = VZ_PY_HOLD_INIT;
        holds[k] = h;
        if (vz_py_hold(&holds[k], g_open[i]))
            devs[k++] = vz_py_dev_of(g_open[i])->dev;
    }
    pthread_once(&g_calls_once, calls_init);
    Py_BEGIN_ALLOW_THREADS
    for (size_t i = 0; i < k; i++)
        vezor_cap_stop(devs[i]);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += VZ_PY_CLOSE_WAIT_S;
    pthread_mutex_lock(&g_calls_mu);
    int rc = 0;
    while (g_requests > 0 && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&g_calls_cv, &g_calls_mu, &deadline);
    pthread_mutex_unlock(&g_calls_mu);
    Py_END_ALLOW_THREADS
    /* Held in reverse: each hold was linked in front of the thread's list. */
    while (k > 0)
        vz_py_release(&holds[--k]);
    free(holds);
    free(devs);
    Py_RETURN_NONE;
}

static PyMethodDef g_at_exit_def = {"_vezor_at_exit", at_exit, METH_NOARGS, NULL};

int vz_py_devs_register_exit(void)
{
    PyObject *fn = PyCFunction_NewEx(&g_at_exit_def, NULL, NULL);
    PyObject *mod = fn ? PyImport_ImportModule("atexit") : NULL;
    PyObject *r = mod ? PyObject_CallMethod(mod, "register", "O", fn) : NULL;
    Py_XDECREF(r);
    Py_XDECREF(mod);
    Py_XDECREF(fn);
    return r ? 0 : -1;
}
