/*
 * Records in use by module calls, their deferred frees, and the module's
 * text copies in record members.
 *
 * Lock rule: the use table is read and changed with the interpreter lock
 * held. The text table is read and changed under g_text_mu alone (member
 * copies of named records run with the interpreter lock released); the
 * mutex is a leaf: nothing else is taken while it is held.
 */
#include "vz_py_recs.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* ---- uses ---- */

typedef struct {
    const void *p;
    unsigned n;               /* calls using it */
    void (*dealloc)(void *); /* free asked meanwhile, or null */
    size_t size;
} vz_use_t;

static vz_use_t *g_use;
static size_t g_use_n, g_use_cap;

static vz_use_t *use_find(const void *p)
{
    for (size_t i = 0; i < g_use_n; i++)
        if (g_use[i].p == p)
            return &g_use[i];
    return NULL;
}

int vz_py_use_quiet(const void *p)
{
    vz_use_t *u = use_find(p);
    if (u) {
        u->n++;
        return 1;
    }
    if (g_use_n == g_use_cap) {
        size_t cap = g_use_cap ? 2 * g_use_cap : 16;
        vz_use_t *t = (vz_use_t *)realloc(g_use, cap * sizeof *t);
        if (!t)
            return 0;
        g_use = t;
        g_use_cap = cap;
    }
    g_use[g_use_n++] = (vz_use_t){p, 1, NULL, 0};
    return 1;
}

int vz_py_use(const void *p)
{
    if (vz_py_use_quiet(p))
        return 1;
    PyErr_NoMemory();
    return 0;
}

void vz_py_unuse(const void *p)
{
    vz_use_t *u = use_find(p);
    if (!u || --u->n)
        return;
    vz_use_t done = *u;
    *u = g_use[--g_use_n];
    if (done.dealloc) {
        vz_py_texts_release(done.p, done.size, VZ_PY_TEXTS_FREE);
        done.dealloc((void *)done.p);
    }
}

unsigned vz_py_uses(const void *p)
{
    const vz_use_t *u = use_find(p);
    return u ? u->n : 0;
}

int vz_py_free_pending(const void *p)
{
    const vz_use_t *u = use_find(p);
    return u && u->dealloc;
}

int vz_py_rec_freeing(void *p, size_t size, void (*dealloc)(void *))
{
    vz_use_t *u = p ? use_find(p) : NULL;
    if (u) {
        u->dealloc = dealloc;
        u->size = size;
        return 0;
    }
    if (p)
        vz_py_texts_release(p, size, VZ_PY_TEXTS_FREE);
    return 1;
}

/* ---- text copies ---- */

typedef struct {
    char **slot; /* the member */
    char *copy;  /* ours */
    int replaced; /* no longer the member's value, but maybe still read */
} vz_text_t;

static pthread_mutex_t g_text_mu = PTHREAD_MUTEX_INITIALIZER;
static vz_text_t *g_text;
static size_t g_text_n, g_text_cap;

/* Mutex held. 0 when there is no room (the copy then stays unknown: it
 * leaks, which is what the module did before it kept any). */
static int text_add(char **slot, char *copy)
{
    if (g_text_n == g_text_cap) {
        size_t cap = g_text_cap ? 2 * g_text_cap : 16;
        vz_text_t *t = (vz_text_t *)realloc(g_text, cap * sizeof *t);
        if (!t)
            return 0;
        g_text = t;
        g_text_cap = cap;
    }
    g_text[g_text_n++] = (vz_text_t){slot, copy, 0};
    return 1;
}

static void text_remove(size_t i, int free_copy)
{
    if (free_copy)
        free(g_text[i].copy);
    g_text[i] = g_text[--g_text_n];
}

void vz_py_text_store(char **slot, char *copy, int may_free)
{
    pthread_mutex_lock(&g_text_mu);
    char *old = *slot;
    *slot = copy;
    for (size_t i = 0; i < g_text_n;) {
        vz_text_t *t = &g_text[i];
        if (t->slot != slot) {
            i++;
            continue;
        }
        /* A copy the member no longer holds (the library or a record copy
         * put another pointer there) may still be read elsewhere: it is
         * kept like one replaced under a use. */
        if (may_free && t->copy == old)
            text_remove(i, 1);
        else if (may_free && t->replaced)
            text_remove(i, 1); /* nothing reads it any more */
        else {
            t->replaced = 1;
            i++;
        }
    }
    if (copy)
        text_add(slot, copy);
    pthread_mutex_unlock(&g_text_mu);
}

int vz_py_texts_own(char **const *slots, int n, int may_free)
{
    int ok = 1;
    for (int i = 0; i < n; i++) {
        const char *lib = *slots[i];
        char *copy = lib ? strdup(lib) : NULL;
        if (lib && !copy)
            ok = 0;
        vz_py_text_store(slots[i], copy, may_free);
    }
    if (!ok)
        PyErr_NoMemory();
    return ok;
}

void vz_py_text_adopt(char **slot)
{
    pthread_mutex_lock(&g_text_mu);
    if (*slot)
        text_add(slot, *slot);
    pthread_mutex_unlock(&g_text_mu);
}

PyObject *vz_py_text_bytes(char *const *slot)
{
    pthread_mutex_lock(&g_text_mu);
    const char *s = *slot;
    PyObject *r = s ? PyBytes_FromString(s) : (Py_INCREF(Py_None), Py_None);
    pthread_mutex_unlock(&g_text_mu);
    return r;
}

static int inside(const void *p, const void *rec, size_t size)
{
    uintptr_t a = (uintptr_t)p, b = (uintptr_t)rec;
    return a >= b && a - b < size;
}

void vz_py_texts_copied(void *dst, const void *src, size_t size)
{
    pthread_mutex_lock(&g_text_mu);
    size_t n = g_text_n; /* the entries added below are the new ones */
    for (size_t i = 0; i < n; i++) {
        vz_text_t *t = &g_text[i];
        if (inside(t->slot, dst, size) && !t->replaced && *t->slot != t->copy)
            t->replaced = 1; /* overwritten by the copy */
    }
    for (size_t i = 0; i < n; i++) {
        const vz_text_t t = g_text[i];
        if (t.replaced || !inside(t.slot, src, size))
            continue;
        char **to = (char **)((char *)dst + ((const char *)t.slot - (const char *)src));
        if (*to != t.copy || to == t.slot)
            continue;
        size_t len = strlen(t.copy) + 1;
        char *dup = (char *)malloc(len);
        if (!dup)
            continue; /* both records then show the one copy; the first free wins */
        memcpy(dup, t.copy, len);
        *to = dup;
        if (!text_add(to, dup)) {
            *to = t.copy;
            free(dup);
        }
    }
    pthread_mutex_unlock(&g_text_mu);
}

void vz_py_texts_release(const void *rec, size_t size, int how)
{
    pthread_mutex_lock(&g_text_mu);
    for (size_t i = 0; i < g_text_n;) {
        vz_text_t *t = &g_text[i];
        if (!inside(t->slot, rec, size)) {
            i++;
            continue;
        }
        if (how == VZ_PY_TEXTS_FREE || t->replaced)
            text_remove(i, 1);
        else
            i++;
    }
    pthread_mutex_unlock(&g_text_mu);
}
