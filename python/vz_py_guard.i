/*
 * Proxies that outlive their memory: a proxy whose record or array was
 * deleted, one that points into such memory, and one that belongs to a
 * device the module has closed are refused before anything is read or
 * written through them.
 *
 * A proxy's chain (SwigPyObject.next) holds hidden "keep" proxies: one for
 * the proxy it points into (vz_py_keep_alive) and, for proxies of an open
 * device's memory, one for that device's state. A destructor that frees a
 * record or array clears its proxy's address, so the chain shows it. All of
 * it is read and changed with the interpreter lock held.
 */

%header %{
#define VZ_PY_DEV_STATE "_vezor.device_state"

/* One device opened through the module. 'rec' is the proxy of a caller's
 * record, held while the library keeps the record's address. */
typedef struct {
    const vezor_dev_t *dev;
    int closed;
    PyObject *rec;
} vz_py_dev_state_t;

static PyObject *g_vz_open_devs; /* list of the state capsules of open devices */

static void vz_py_state_free(PyObject *capsule)
{
    vz_py_dev_state_t *st = (vz_py_dev_state_t *)PyCapsule_GetPointer(capsule, VZ_PY_DEV_STATE);
    if (st)
        Py_XDECREF(st->rec);
    free(st);
}

static vz_py_dev_state_t *vz_py_state_of(PyObject *held)
{
    if (!PyCapsule_CheckExact(held) || !PyCapsule_IsValid(held, VZ_PY_DEV_STATE))
        return NULL;
    return (vz_py_dev_state_t *)PyCapsule_GetPointer(held, VZ_PY_DEV_STATE);
}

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
 * closed device. */
static int vz_py_gone(PyObject *obj)
{
    SwigPyObject *s = SWIG_Python_GetSwigThis(obj);
    while (s) {
        SwigPyObject *parent = NULL;
        for (SwigPyObject *n = (SwigPyObject *)s->next; n; n = (SwigPyObject *)n->next) {
            if (n->ty != &vz_py_keep_ty || !n->ptr)
                continue;
            vz_py_dev_state_t *st = vz_py_state_of((PyObject *)n->ptr);
            if (st && st->closed)
                return VZ_PY_CLOSED;
            if (!st)
                parent = (SwigPyObject *)n->ptr;
        }
        if (parent && !parent->ptr)
            return VZ_PY_DELETED;
        s = parent;
    }
    return VZ_PY_LIVE;
}

/* 0 with ValueError set when the argument 'obj' may not be used. */
static int vz_py_usable(PyObject *obj, const char *fn, int argn, const char *type)
{
    switch (obj && obj != Py_None ? vz_py_gone(obj) : VZ_PY_LIVE) {
    case VZ_PY_CLOSED:
        PyErr_SetString(PyExc_ValueError, "device is closed");
        return 0;
    case VZ_PY_DELETED:
        PyErr_Format(PyExc_ValueError,
                     "in method '%s', argument %d of type '%s' points into memory that was deleted", fn,
                     argn, type);
        return 0;
    default:
        return 1;
    }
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

/* The state capsule of the open device 'dev' (borrowed), made when 'make'
 * is set; null when there is none (or no memory, with the error cleared). */
static PyObject *vz_py_dev_state(const vezor_dev_t *dev, int make)
{
    if (!dev || (!g_vz_open_devs && !(g_vz_open_devs = PyList_New(0)))) {
        PyErr_Clear();
        return NULL;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(g_vz_open_devs); i++) {
        PyObject *c = PyList_GET_ITEM(g_vz_open_devs, i);
        if (vz_py_state_of(c)->dev == dev)
            return c;
    }
    if (!make)
        return NULL;
    vz_py_dev_state_t *st = (vz_py_dev_state_t *)calloc(1, sizeof *st);
    PyObject *c = st ? PyCapsule_New(st, VZ_PY_DEV_STATE, vz_py_state_free) : NULL;
    if (!c) {
        free(st);
        PyErr_Clear();
        return NULL;
    }
    st->dev = dev;
    int added = PyList_Append(g_vz_open_devs, c);
    Py_DECREF(c);
    if (added < 0) {
        PyErr_Clear();
        return NULL;
    }
    return c;
}

/* A proxy of the device 'dev', or of memory the device owns, refuses use
 * once the device is closed. */
static void vz_py_dev_mark(PyObject *result, const vezor_dev_t *dev)
{
    PyObject *c = vz_py_dev_state(dev, 0);
    if (c)
        vz_py_chain(result, c);
}

/* dev_open and its siblings: 'result' is the opened device; 'arg' the
 * caller's record proxy it was opened from (or null), held while open so
 * that collecting it cannot free a record the library uses. */
static void vz_py_dev_opened(PyObject *result, vezor_dev_t *dev, PyObject *arg)
{
    PyObject *c = dev ? vz_py_dev_state(dev, 1) : NULL;
    if (!c)
        return;
    vz_py_dev_state_t *st = vz_py_state_of(c);
    SwigPyObject *rec = arg && arg != Py_None ? SWIG_Python_GetSwigThis(arg) : NULL;
    if (rec && !st->rec) {
        Py_INCREF((PyObject *)rec);
        st->rec = (PyObject *)rec;
    }
    vz_py_chain(result, c);
}

/* dev_close: the device counts as closed from here on; the state is
 * handed back for vz_py_dev_closed. */
static PyObject *vz_py_dev_closing(const vezor_dev_t *dev)
{
    PyObject *c = vz_py_dev_state(dev, 0);
    if (!c)
        return NULL;
    Py_INCREF(c);
    vz_py_state_of(c)->closed = 1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(g_vz_open_devs); i++)
        if (PyList_GET_ITEM(g_vz_open_devs, i) == c) {
            PySequence_DelItem(g_vz_open_devs, i);
            break;
        }
    return c;
}

static void vz_py_dev_closed(PyObject *c)
{
    if (!c)
        return;
    vz_py_dev_state_t *st = vz_py_state_of(c);
    PyObject *rec = st->rec;
    st->rec = NULL;
    Py_XDECREF(rec);
    Py_DECREF(c);
}

static int vz_py_dev_is_open(const void *p) { return p && vz_py_dev_state((const vezor_dev_t *)p, 0) != NULL; }

/* ---- caller's records the library filled with pointers of its own ----
 * dev_get_info and cap_config_get copy pointers into the device's memory
 * (texts, the frequency list). Each filled record is remembered with those
 * pointers until it is freed or filled again, so that its getters refuse
 * them once the device is closed. */
#define VZ_PY_FILLED_PTRS 6

typedef struct {
    const char *rec;
    size_t size;
    PyObject *state; /* capsule */
    const void *ptrs[VZ_PY_FILLED_PTRS];
} vz_py_filled_t;

static vz_py_filled_t *g_vz_filled;
static size_t g_vz_filled_n, g_vz_filled_cap;

static void vz_py_forget_record(const void *rec)
{
    for (size_t i = 0; i < g_vz_filled_n; i++) {
        if (g_vz_filled[i].rec != (const char *)rec)
            continue;
        PyObject *c = g_vz_filled[i].state;
        g_vz_filled[i] = g_vz_filled[--g_vz_filled_n];
        Py_DECREF(c);
        return;
    }
}

static void vz_py_dev_filled(const vezor_dev_t *dev, const void *rec, size_t size, const void *const *ptrs, int n)
{
    vz_py_forget_record(rec);
    PyObject *c = vz_py_dev_state(dev, 0);
    if (!c || n > VZ_PY_FILLED_PTRS)
        return;
    if (g_vz_filled_n == g_vz_filled_cap) {
        size_t cap = g_vz_filled_cap ? 2 * g_vz_filled_cap : 8;
        vz_py_filled_t *t = (vz_py_filled_t *)realloc(g_vz_filled, cap * sizeof *t);
        if (!t)
            return; /* not remembered: reads after close are the caller's risk */
        g_vz_filled = t;
        g_vz_filled_cap = cap;
    }
    vz_py_filled_t *f = &g_vz_filled[g_vz_filled_n++];
    memset(f, 0, sizeof *f);
    f->rec = (const char *)rec;
    f->size = size;
    Py_INCREF(c);
    f->state = c;
    for (int i = 0; i < n; i++)
        f->ptrs[i] = ptrs[i];
}

/* A pointer member read from 'member' (inside a filled record): when the
 * library put it there, ValueError if its device is closed (-1), else
 * 'result' (when given) refuses use after the close. */
static int vz_py_member_of_dev(PyObject *result, const void *member, const void *value)
{
    const char *m = (const char *)member;
    for (size_t i = 0; value && i < g_vz_filled_n; i++) {
        vz_py_filled_t *f = &g_vz_filled[i];
        if (m < f->rec || m >= f->rec + f->size)
            continue;
        for (int k = 0; k < VZ_PY_FILLED_PTRS; k++) {
            if (f->ptrs[k] != value)
                continue;
            if (vz_py_state_of(f->state)->closed) {
                PyErr_SetString(PyExc_ValueError, "device is closed");
                return -1;
            }
            if (result)
                vz_py_chain(result, f->state);
            return 0;
        }
    }
    return 0;
}

static void vz_py_info_filled(const vezor_dev_t *dev, const vezor_dev_info_t *info)
{
    const void *ptrs[] = {info->desc.vendor, info->desc.product, info->desc.serial,
                          info->id.uri,      info->calib.data_fpath, info->calib.freq_list};
    vz_py_dev_filled(dev, info, sizeof *info, ptrs, 6);
}

static void vz_py_cfg_filled(const vezor_dev_t *dev, const vezor_cap_cfg_t *cfg)
{
    const void *ptrs[] = {cfg->fname_replay};
    vz_py_dev_filled(dev, cfg, sizeof *cfg, ptrs, 1);
}
%}
