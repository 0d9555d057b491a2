/*
 * Devices opened through the Python module: the open list, the module
 * calls and frame requests in progress per device, the close, the opens of
 * a caller's record and the exit hook.
 *
 * Lock rule: the open list, every device state (vz_py_devs.h) and the list
 * of records being opened are read and changed with the interpreter lock
 * held. What a thread waits for with the interpreter lock released is
 * guarded by g_calls_mu as well: g_close_gen (a close or an open ended),
 * g_requests (frame requests inside the library) and each state's readers
 * are changed with both held and read by the waiter under g_calls_mu
 * alone; g_calls_cv tells of each change. g_calls_mu is never held while
 * the interpreter lock is taken.
 */
#include "vz_py_devs.h"

#include <errno.h>
#include <stdint.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "vz_py_bridge.h"
#include "vz_py_recs.h"

#define VZ_PY_DEV_STATE "_vezor.device_state"

/* As long as the library waits for calls to leave before it keeps a
 * device for a later close: the exit hook's bound. */
#define VZ_PY_CLOSE_WAIT_S 20
/* The exit hook stops capture again at this pace while requests remain (a
 * request that entered the library just after a stop waits for frames). */
#define VZ_PY_EXIT_SLICE_MS 50

static pthread_mutex_t g_calls_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_calls_cv; /* on the monotonic clock */
static pthread_once_t g_calls_once = PTHREAD_ONCE_INIT;

static PyObject **g_open; /* capsules of the devices open or closing, with references */
static size_t g_open_n, g_open_cap;

static unsigned long g_close_gen; /* g_calls_mu */
static unsigned g_requests;       /* g_calls_mu */

static int g_exiting;  /* the exit hook has begun */
static pid_t g_pid;    /* the process that imported the module */

static const vezor_dev_t **g_opening; /* caller's records being opened */
static size_t g_opening_n, g_opening_cap;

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

/* The monotonic clock's time 'ms' milliseconds from now (g_calls_cv's
 * clock). */
static struct timespec mono_after_ms(long ms)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

/* Waits, without the interpreter lock, until the count under g_calls_mu is
 * 0 or 'until' passes: whether it is 0. */
static int wait_zero(const unsigned *count, const struct timespec *until)
{
    pthread_once(&g_calls_once, calls_init);
    pthread_mutex_lock(&g_calls_mu);
    int rc = 0;
    while (*count > 0 && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&g_calls_cv, &g_calls_mu, until);
    const int zero = *count == 0;
    pthread_mutex_unlock(&g_calls_mu);
    return zero;
}

/* Waits, without the interpreter lock, until 'done' holds (read with the
 * interpreter lock) or the bound passes: each look follows a close's or an
 * open's end. Whether 'done' holds. */
static int wait_ended(int (*done)(const void *), const void *arg)
{
    pthread_once(&g_calls_once, calls_init);
    const struct timespec deadline = mono_after_ms((2 * VZ_PY_CLOSE_WAIT_S + 5) * 1000L);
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
    return done(arg);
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
    st->phase = VZ_PY_DEV_OPEN;
    if (rec) {
        Py_INCREF(rec);
        st->rec = rec;
    } else if (dev->alloc_flag) {
        /* The library would free its record, and the file name in it, at
         * the close, whichever thread carries that out: a call of the
         * module reading the record, or a copy of the name in another
         * record, would outlive them. The module frees both once nothing
         * of it uses them. */
        dev->alloc_flag = 0;
        st->owns_record = 1;
        if (dev->if_info.type == DEV_IF_FILE)
            vz_py_text_adopt(&dev->if_info.info.fil.fname);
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

/* A count on the device that keeps its record, whatever its phase: a
 * caller's record through a use, which a delete of its proxy waits for
 * (the caller may drop it once the device closed, while the exit hook or
 * a close still passes it to the library). */
static void pin(PyObject *state)
{
    vz_py_dev_t *st = vz_py_dev_of(state);
    if (!st->owns_record && !st->rec_used)
        st->rec_used = vz_py_use_quiet(st->dev); /* no room: kept no better than before */
    st->calls++;
    Py_INCREF(state);
}

/* Ends a count; the record goes with the last when it was freed meanwhile
 * (a caller's) or the device is closed (the library's). */
static void unpin(PyObject *state)
{
    vz_py_dev_t *st = vz_py_dev_of(state);
    if (--st->calls == 0 && st->phase == VZ_PY_DEV_CLOSED && st->owns_record) {
        st->owns_record = 0;
        vz_py_texts_release(st->dev, sizeof *st->dev, VZ_PY_TEXTS_FREE);
        free(st->dev);
    }
    if (st->calls == 0 && st->rec_used) {
        st->rec_used = 0;
        vz_py_unuse(st->dev);
    }
    Py_DECREF(state);
}

int vz_py_hold(vz_py_hold_t *h, PyObject *state)
{
    vz_py_dev_t *st = vz_py_dev_of(state);
    if (!st || st->phase != VZ_PY_DEV_OPEN)
        return 0;
    pin(state);
    h->state = state;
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

static int inside_record(const vz_py_dev_t *st, const void *p)
{
    uintptr_t a = (uintptr_t)p, b = (uintptr_t)st->dev;
    return a >= b && a - b < sizeof(vezor_dev_t);
}

void vz_py_reading(vz_py_hold_t *h, const void *p)
{
    vz_py_dev_t *st = vz_py_dev_of(h->state);
    if (!st || h->reading || inside_record(st, p))
        return;
    pthread_mutex_lock(&g_calls_mu);
    st->readers++;
    pthread_mutex_unlock(&g_calls_mu);
    h->reading = 1;
}

void vz_py_release_device(vz_py_hold_t *h)
{
    PyObject *state = h->state;
    h->state = NULL;
    if (h->reading) {
        h->reading = 0;
        pthread_once(&g_calls_once, calls_init);
        pthread_mutex_lock(&g_calls_mu);
        if (--vz_py_dev_of(state)->readers == 0)
            pthread_cond_broadcast(&g_calls_cv);
        pthread_mutex_unlock(&g_calls_mu);
    }
    if (state)
        unpin(state);
}

void vz_py_release(vz_py_hold_t *h)
{
    /* The device first: a record freed here may be the one it was opened
     * from. */
    vz_py_release_device(h);
    while (h->n_uses > 0)
        vz_py_unuse(h->uses[--h->n_uses]);
}

/* ---- close ---- */

/* The device is closed: nothing finds it by its address any more, and what
 * the module kept for it goes. */
static void forget(PyObject *state)
{
    vz_py_dev_t *st = vz_py_dev_of(state);
    PyObject *rec = st->rec;
    st->rec = NULL;
    unlist(state);
    vz_py_cb_forget(st->dev);
    Py_XDECREF(rec); /* last: releasing may run Python code */
}

/* The library's part of the close is over when no close of the module is
 * inside it and the request it was handed to has returned: the device is
 * closed, or the library kept it (its calls did not leave in time) and a
 * later close takes it up again. Until then no open of the record begins
 * (vz_py_open_begin), so the record's handle tells which. */
static void settle(PyObject *state)
{
    vz_py_dev_t *st = vz_py_dev_of(state);
    if (st->phase != VZ_PY_DEV_CLOSING || st->closes > 0 || (st->handed && st->requests > 0))
        return;
    st->handed = 0;
    if (__atomic_load_n(&st->dev->handler, __ATOMIC_ACQUIRE)) {
        st->phase = VZ_PY_DEV_OPEN;
    } else {
        st->phase = VZ_PY_DEV_CLOSED;
        pin(state);
        /* The library holds none of a caller's record's texts any more;
         * the module's own record goes whole with the last count. */
        if (!st->owns_record)
            vz_py_texts_release(st->dev, sizeof *st->dev, VZ_PY_TEXTS_CLOSED);
        forget(state);
        unpin(state);
    }
    ended();
}

/* Waits, without the interpreter lock, until no call uses memory of the
 * device's handle; 0 when the bound passed first. Such a use never waits
 * for a callback: a callable waits here too. */
static int wait_readers_left(vz_py_dev_t *st)
{
    const struct timespec deadline = mono_after_ms(VZ_PY_CLOSE_WAIT_S * 1000L);
    int left;
    Py_BEGIN_ALLOW_THREADS
    left = wait_zero(&st->readers, &deadline);
    Py_END_ALLOW_THREADS
    return left;
}

static int not_closing(const void *state)
{
    return vz_py_dev_of((PyObject *)state)->phase != VZ_PY_DEV_CLOSING;
}

int vz_py_dev_close(PyObject *state)
{
    vz_py_dev_t *st = vz_py_dev_of(state);
    if (!st)
        return 0;
    /* From a callable the library never waits for a request inside a
     * callback: neither does the module. */
    const int from_callable = vz_py_bridge_in_callable();
    Py_INCREF(state);
    if (st->phase == VZ_PY_DEV_CLOSING && !from_callable)
        wait_ended(not_closing, state);
    if (st->phase == VZ_PY_DEV_OPEN) {
        /* From here the module refuses calls on the device: no use of its
         * handle's memory begins. */
        st->phase = VZ_PY_DEV_CLOSING;
        vezor_dev_t *dev = st->dev;
        pin(state);
        st->closes++;
        int asked = wait_readers_left(st);
        if (asked) {
            Py_BEGIN_ALLOW_THREADS
            vezor_dev_close(dev);
            Py_END_ALLOW_THREADS
        }
        st->closes--;
        /* Still open with a request inside the library: the close was
         * handed to the request, which carries it out as it returns (or
         * the library kept the device, which the request's return shows
         * as well). */
        if (asked && from_callable && st->requests > 0 && __atomic_load_n(&dev->handler, __ATOMIC_ACQUIRE))
            st->handed = 1;
        settle(state); /* not asked: the device stays open, as the library keeps one */
        unpin(state);
    }
    int closed = st->phase == VZ_PY_DEV_CLOSED;
    Py_DECREF(state);
    return closed;
}

PyObject *vz_py_dev_owning(const void *p)
{
    for (size_t i = 0; p && i < g_open_n; i++)
        if (inside_record(vz_py_dev_of(g_open[i]), p))
            return g_open[i];
    return NULL;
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

/* No open of the record is under way, nor a close of the device open there. */
static int may_open(const void *dev)
{
    PyObject *state = vz_py_dev_find((const vezor_dev_t *)dev);
    return not_opening(dev) && !(state && vz_py_dev_of(state)->phase == VZ_PY_DEV_CLOSING);
}

void vz_py_open_wait(const vezor_dev_t *dev)
{
    if (opening(dev))
        wait_ended(not_opening, dev);
}

int vz_py_open_begin(vz_py_hold_t *h, vezor_dev_t *dev)
{
    if (!dev)
        return 1;
    /* From a callable, the other open or the close may wait for the
     * callable's own request. */
    if (!may_open(dev) && (vz_py_bridge_in_callable() || !wait_ended(may_open, dev)))
        return 0;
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
            return 1; /* not listed: a close meanwhile goes to the library as before */
        g_opening = t;
        g_opening_cap = cap;
    }
    g_opening[g_opening_n++] = dev;
    h->opening = 1;
    return 1;
}

void vz_py_open_end(vz_py_hold_t *h, vezor_dev_t *dev)
{
    for (size_t i = 0; h->opening && i < g_opening_n; i++) {
        if (g_opening[i] != dev)
            continue;
        g_opening[i] = g_opening[--g_opening_n];
        h->opening = 0;
        ended();
        return;
    }
}

int vz_py_refused_closed(const vz_py_hold_t *h)
{
    /* Taken whatever the record: a word left here would be read as the
     * verdict of a later call (a callable's call on a record of no device
     * of the module's, inside a request). */
    const bool refused = vz_dev_take_refused_closed();
    if (!h->state || !refused)
        return 0;
    PyErr_SetString(PyExc_ValueError, "device is closed");
    return 1;
}

/* ---- frame requests, and the exit hook ---- */

int vz_py_request_enter(vz_py_hold_t *h)
{
    if (g_exiting)
        return 0;
    pthread_mutex_lock(&g_calls_mu);
    g_requests++;
    pthread_mutex_unlock(&g_calls_mu);
    if (h->state)
        vz_py_dev_of(h->state)->requests++;
    return 1;
}

void vz_py_request_leave(vz_py_hold_t *h)
{
    pthread_once(&g_calls_once, calls_init);
    pthread_mutex_lock(&g_calls_mu);
    if (--g_requests == 0)
        pthread_cond_broadcast(&g_calls_cv);
    pthread_mutex_unlock(&g_calls_mu);
    vz_py_dev_t *st = vz_py_dev_of(h->state);
    if (st && --st->requests == 0 && st->phase == VZ_PY_DEV_CLOSING) {
        /* The request may be returning a callable's exception: the close
         * settles beside it and leaves it as it was. */
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        settle(h->state);
        PyErr_Restore(type, value, tb);
    }
}

/* Stops capture on every device open in the module, so that a request
 * waiting for frames returns. (A device being closed is stopped by its
 * close, and the library refuses other calls on it.) */
static void stop_open_devices(void)
{
    PyObject **pinned = (PyObject **)calloc(g_open_n ? g_open_n : 1, sizeof *pinned);
    vezor_dev_t **devs = (vezor_dev_t **)calloc(g_open_n ? g_open_n : 1, sizeof *devs);
    size_t n = 0;
    for (size_t i = 0; pinned && devs && i < g_open_n; i++) {
        vz_py_dev_t *st = vz_py_dev_of(g_open[i]);
        if (st->phase != VZ_PY_DEV_OPEN)
            continue;
        pin(g_open[i]);
        pinned[n] = g_open[i];
        devs[n++] = st->dev;
    }
    Py_BEGIN_ALLOW_THREADS
    for (size_t i = 0; i < n; i++)
        vezor_cap_stop(devs[i]);
    Py_END_ALLOW_THREADS
    while (n > 0)
        unpin(pinned[--n]);
    free(pinned);
    free(devs);
}

/* Before the interpreter finalises (daemon threads may still be inside the
 * library): callables run no more, new frame requests are refused, capture
 * stops on every device the module knows (again and again, for requests
 * that entered the library after a stop), and the hook returns once no
 * request is inside the library, or after its bound, or at a Ctrl-C: no
 * thread is then inside the library, or about to take the interpreter lock
 * from a callback, when finalisation begins. In a child made by fork the
 * parent's threads, requests and locks are not the child's: nothing to do. */
static PyObject *at_exit(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    if (getpid() != g_pid)
        Py_RETURN_NONE;
    g_exiting = 1;
    vz_py_bridge_stop();
    const struct timespec deadline = mono_after_ms(VZ_PY_CLOSE_WAIT_S * 1000L);
    for (;;) {
        stop_open_devices();
        const struct timespec slice = mono_after_ms(VZ_PY_EXIT_SLICE_MS);
        const int last = slice.tv_sec > deadline.tv_sec ||
                         (slice.tv_sec == deadline.tv_sec && slice.tv_nsec >= deadline.tv_nsec);
        int none;
        Py_BEGIN_ALLOW_THREADS
        none = wait_zero(&g_requests, last ? &deadline : &slice);
        Py_END_ALLOW_THREADS
        if (none || last)
            break;
        if (PyErr_CheckSignals() < 0) {
            PyErr_Clear(); /* Ctrl-C: the user would rather not wait */
            break;
        }
    }
    Py_RETURN_NONE;
}

static PyMethodDef g_at_exit_def = {"_vezor_at_exit", at_exit, METH_NOARGS, NULL};

int vz_py_devs_register_exit(void)
{
    g_pid = getpid();
    PyObject *fn = PyCFunction_NewEx(&g_at_exit_def, NULL, NULL);
    PyObject *mod = fn ? PyImport_ImportModule("atexit") : NULL;
    PyObject *r = mod ? PyObject_CallMethod(mod, "register", "O", fn) : NULL;
    Py_XDECREF(r);
    Py_XDECREF(mod);
    Py_XDECREF(fn);
    return r ? 0 : -1;
}
