/*
 * Proxies that outlive their memory: a proxy whose record or array was
 * deleted, one that points into such memory, and one that belongs to a
 * device the module has closed (or is closing) are refused before anything
 * is read or written through them; a call through a live one counts itself
 * on the device (vz_py_devs.h) until its wrapper is done with the memory.
 *
 * A proxy's chain (SwigPyObject.next) holds hidden "keep" proxies: one for
 * the proxy it points into (vz_py_keep_alive) and, for proxies of an open
 * device's memory, one for that device's state. A destructor that frees a
 * record or array clears its proxy's address, so the chain shows it. All of
 * it is read and changed with the interpreter lock held.
 */

%header %{
#include "vz_py_devs.h"
#include "vz_py_ptrmap.h"

/* Appends a keep proxy holding a new reference to 'held' to the chain of
 * 'result'. */
static void vz_py_chain(PyObject *result, PyObject *held)
{
    SwigPyObject *s = result && result != Py_None ? SWIG_Python_GetSwigThis(result) : NULL;
    if (!s || !held || !vz_py_keep_cd.destroy)
        return;
    while (s->next)
        s = (SwigPyObject *)s->next;
    Py_INCREF(held);
    PyObject *keep = SwigPyObject_New(held, &vz_py_keep_ty, SWIG_POINTER_OWN);
    if (!keep) {
        Py_DECREF(held);
        PyErr_Clear();
        return;
    }
    s->next = keep;
}

enum { VZ_PY_LIVE, VZ_PY_DELETED, VZ_PY_CLOSED };

/* Whether 'obj', or a proxy it points into, was deleted or belongs to a
 * device that is closing or closed; the state (borrowed) of the device
 * whose memory it shows, if any, in 'state'. */
static int vz_py_look(PyObject *obj, PyObject **state)
{
    SwigPyObject *s = SWIG_Python_GetSwigThis(obj);
    *state = NULL;
    while (s) {
        SwigPyObject *parent = NULL;
        for (SwigPyObject *n = (SwigPyObject *)s->next; n; n = (SwigPyObject *)n->next) {
            if (n->ty != &vz_py_keep_ty || !n->ptr)
                continue;
            vz_py_dev_t *st = vz_py_dev_of((PyObject *)n->ptr);
            if (st && st->phase != VZ_PY_DEV_OPEN) {
                *state = (PyObject *)n->ptr;
                return VZ_PY_CLOSED;
            }
            if (st && !*state)
                *state = (PyObject *)n->ptr;
            if (!st)
                parent = (SwigPyObject *)n->ptr;
        }
        if (parent && !parent->ptr)
            return VZ_PY_DELETED;
        s = parent;
    }
    return VZ_PY_LIVE;
}

static int vz_py_gone(PyObject *obj)
{
    PyObject *state;
    return vz_py_look(obj, &state);
}

static void vz_py_deleted(const char *fn, int argn, const char *type)
{
    PyErr_Format(PyExc_ValueError, "in method '%s', argument %d of type '%s' points into memory that was deleted",
                 fn, argn, type);
}

/* The call uses the record at 'ptr' and every record 'obj' points into: a
 * delete of any of them waits for the call. */
static int vz_py_use_shown(vz_py_hold_t *h, PyObject *obj, const void *ptr)
{
    if (!vz_py_hold_use(h, ptr))
        return 0;
    SwigPyObject *s = obj && obj != Py_None ? SWIG_Python_GetSwigThis(obj) : NULL;
    while (s) {
        SwigPyObject *parent = NULL;
        for (SwigPyObject *n = (SwigPyObject *)s->next; n; n = (SwigPyObject *)n->next)
            if (n->ty == &vz_py_keep_ty && n->ptr && !vz_py_dev_of((PyObject *)n->ptr))
                parent = (SwigPyObject *)n->ptr;
        if (parent && !vz_py_hold_use(h, parent->ptr))
            return 0;
        s = parent;
    }
    return 1;
}

/* Converting the argument 'obj' (address 'ptr'): 0 with ValueError set when
 * it may not be used; else the call is counted on the device it names or
 * shows memory of (a caller's record opened as a device included), until
 * vz_py_release. dev_close takes a closed device without error, holding
 * nothing. */
static int vz_py_take(PyObject *obj, const void *ptr, vz_py_hold_t *h, const char *fn, int argn, const char *type)
{
    PyObject *state = NULL;
    int how = obj && obj != Py_None ? vz_py_look(obj, &state) : VZ_PY_LIVE;
    if (how == VZ_PY_DELETED) {
        vz_py_deleted(fn, argn, type);
        return 0;
    }
    if (how == VZ_PY_LIVE && !state)
        state = vz_py_dev_find((const vezor_dev_t *)ptr);
    if (how == VZ_PY_LIVE && (!state || vz_py_hold(h, state)))
        return vz_py_use_shown(h, obj, ptr);
    h->closed = 1;
    h->closing = state;
    if (!strcmp(fn, "dev_close"))
        return 1;
    PyErr_SetString(PyExc_ValueError, "device is closed");
    return 0;
}

/* After every argument is converted (which may have run Python code): 0
 * with ValueError set when the device of a held argument is closing by now,
 * or the argument's memory was deleted meanwhile; else the call goes on to
 * use the memory (vz_py_reading). */
static int vz_py_recheck(vz_py_hold_t *h, PyObject *obj, const void *ptr, const char *fn, int argn,
                         const char *type)
{
    if (h->state && vz_py_dev_of(h->state)->phase != VZ_PY_DEV_OPEN && strcmp(fn, "dev_close")) {
        PyErr_SetString(PyExc_ValueError, "device is closed");
        return 0;
    }
    SwigPyObject *s = obj && obj != Py_None && ptr ? SWIG_Python_GetSwigThis(obj) : NULL;
    if (s && (s->ptr != ptr || vz_py_gone(obj) == VZ_PY_DELETED)) {
        vz_py_deleted(fn, argn, type);
        return 0;
    }
    vz_py_reading(h, ptr);
    return 1;
}

/* A destructor frees what 'obj' owned: the proxy keeps no address. */
static void vz_py_forget_ptr(PyObject *obj, void *ptr)
{
    for (SwigPyObject *s = SWIG_Python_GetSwigThis(obj); s; s = (SwigPyObject *)s->next) {
        if (s->ty != &vz_py_keep_ty && s->ptr == ptr) {
            s->ptr = NULL;
            return;
        }
    }
}

/* ---- devices opened through the module ---- */

/* A proxy of the device 'dev', or of memory the device owns, refuses use
 * once the device is closing. */
static void vz_py_dev_mark(PyObject *result, const vezor_dev_t *dev)
{
    PyObject *c = vz_py_dev_find(dev);
    if (c)
        vz_py_chain(result, c);
}

/* dev_open and its siblings: 'result' is the opened device; 'arg' the
 * caller's record proxy it was opened from (or null), held while open so
 * that collecting it cannot free a record the library uses. */
static void vz_py_opened(PyObject *result, vezor_dev_t *dev, PyObject *arg)
{
    SwigPyObject *rec = arg && arg != Py_None ? SWIG_Python_GetSwigThis(arg) : NULL;
    PyObject *c = dev ? vz_py_dev_opened(dev, (PyObject *)rec) : NULL;
    if (c)
        vz_py_chain(result, c);
}

/* dev_close: a device open in the module closes by its rule; one closing
 * or closed already is left to that close; any other record goes to the
 * library as it is. */
static void vz_py_close_call(vz_py_hold_t *h, vezor_dev_t *dev)
{
    PyObject *state = h->state;
    if (!state && !h->closed) {
        /* A record another thread is opening: closed once that open ended,
         * by the module's rule when it opened. */
        vz_py_open_wait(dev);
        state = vz_py_dev_find(dev);
    }
    if (!state && h->closed)
        state = h->closing; /* a second close waits for the first */
    if (state) {
        Py_INCREF(state);
        vz_py_release_device(h);
        vz_py_dev_close(state);
        Py_DECREF(state);
    } else if (!h->closed) {
        Py_BEGIN_ALLOW_THREADS
        vezor_dev_close(dev);
        Py_END_ALLOW_THREADS
    }
}

/* dev_open of a record open in the module closes that device first, as the
 * library would: 0 when it could not, and the open is not tried. A record
 * the library allocated is not reopened: the module frees it at the close. */
static int vz_py_reopen(vz_py_hold_t *h)
{
    PyObject *state = h->state;
    if (!state)
        return 1;
    if (vz_py_dev_of(state)->owns_record)
        return 0;
    Py_INCREF(state);
    vz_py_release_device(h); /* the open below still passes the record */
    int closed = vz_py_dev_close(state);
    Py_DECREF(state);
    return closed;
}

static int vz_py_dev_is_open(const void *p) { return p && vz_py_dev_find((const vezor_dev_t *)p) != NULL; }

/* ---- caller's records the library filled with pointers of its own ----
 * dev_get_info and cap_config_get copy pointers into the device's memory
 * (texts, the frequency list) into a caller's record, and the use case
 * getters the driver's names. The texts become the
 * module's copies before the call is done (the filling call counts as a
 * reader of the device's memory until then), so that the record may be
 * read, or passed to another device, after the first one closed. The
 * frequency list, no text, stays the device's: each filled record is
 * remembered with it until it is freed or filled again, so that its getter
 * refuses it once the device is closed. */
#define VZ_PY_FILLED_PTRS 1

typedef struct {
    PyObject *state; /* capsule */
    const void *ptrs[VZ_PY_FILLED_PTRS];
} vz_py_filled_t;

static vz_py_ptrmap_t g_vz_filled = VZ_PY_PTRMAP_INIT; /* filled record -> vz_py_filled_t */

static void vz_py_forget_record(const void *rec)
{
    void *v = NULL;
    if (!vz_py_ptrmap_del(&g_vz_filled, rec, &v))
        return;
    vz_py_filled_t *f = (vz_py_filled_t *)v;
    PyObject *c = f->state;
    free(f);
    Py_DECREF(c);
}

/* 'state': the device the filling call counted on (vz_py_devs.h), which
 * may have closed since the call left the library. */
static void vz_py_dev_filled(PyObject *state, const void *rec, const void *const *ptrs, int n)
{
    vz_py_forget_record(rec);
    if (!state || n > VZ_PY_FILLED_PTRS)
        return;
    vz_py_filled_t *f = (vz_py_filled_t *)calloc(1, sizeof *f);
    if (!f || !vz_py_ptrmap_put(&g_vz_filled, rec, f)) {
        free(f);
        return; /* not remembered: reads after close are the caller's risk */
    }
    Py_INCREF(state);
    f->state = state;
    for (int i = 0; i < n; i++)
        f->ptrs[i] = ptrs[i];
}

/* A pointer member read from the record 'rec' (a filled record, or any
 * other): when the library put it there, -1 with ValueError set if its
 * device is closing or closed; else 'result' refuses use after the close. */
static int vz_py_member_of_dev(PyObject *result, const void *rec, const void *value)
{
    void **v = value ? vz_py_ptrmap_get(&g_vz_filled, rec) : NULL;
    if (!v)
        return 0;
    vz_py_filled_t *f = (vz_py_filled_t *)*v;
    for (int k = 0; k < VZ_PY_FILLED_PTRS; k++) {
        if (f->ptrs[k] != value)
            continue;
        if (vz_py_dev_of(f->state)->phase != VZ_PY_DEV_OPEN) {
            PyErr_SetString(PyExc_ValueError, "device is closed");
            return -1;
        }
        vz_py_chain(result, f->state);
        return 0;
    }
    return 0;
}

/* 'h': the filled record's own hold (a call using it elsewhere may still
 * read the texts it held). 0 with MemoryError set when a text could not be
 * copied. */
static int vz_py_info_filled(PyObject *state, vezor_dev_info_t *info, const vz_py_hold_t *h)
{
    char **texts[] = {&info->desc.vendor, &info->desc.product, &info->desc.serial, &info->id.uri,
                      &info->calib.data_fpath};
    const void *ptrs[] = {info->calib.freq_list};
    vz_py_dev_filled(state, info, ptrs, 1);
    return vz_py_texts_own(texts, 5, !vz_py_used_by_others(h));
}

/* A use case listed into a record of the module's. */
static int vz_py_use_case_own(void *copy)
{
    char **texts[] = {&((vezor_use_case_info_t *)copy)->name};
    return vz_py_texts_own(texts, 1, 1);
}

static int vz_py_cfg_filled(vezor_cap_cfg_t *cfg, const vz_py_hold_t *h)
{
    char **texts[] = {&cfg->fname_replay};
    vz_py_forget_record(cfg);
    return vz_py_texts_own(texts, 1, !vz_py_used_by_others(h));
}
%}
