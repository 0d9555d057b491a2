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
#include "vz_py_ptrmap.h"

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

/* ---- text copies ----
 * Per member (keyed by its address): the module's copies it holds or held,
 * newest first. A record's copies are found through the addresses a text
 * member can have inside it: pointer members lie at their alignment. */

typedef struct vz_text {
    struct vz_text *next; /* older copies of the same member */
    char *copy;           /* ours */
    int replaced;         /* no longer the member's value, but maybe still read */
} vz_text_t;

static pthread_mutex_t g_text_mu = PTHREAD_MUTEX_INITIALIZER;
static vz_py_ptrmap_t g_text = VZ_PY_PTRMAP_INIT; /* member -> its newest vz_text_t */
static size_t g_text_n;                           /* copies known */

/* The link to the member's newest entry, or null. Mutex held. */
static vz_text_t **text_head(char **slot) { return (vz_text_t **)vz_py_ptrmap_get(&g_text, slot); }

/* The member's newest entry. Mutex held. */
static vz_text_t *text_first(char **slot)
{
    vz_text_t **head = text_head(slot);
    return head ? *head : NULL;
}

/* Mutex held. 0 when there is no room (the copy then stays unknown: it
 * leaks, which is what the module did before it kept any). */
static int text_add(char **slot, char *copy)
{
    vz_text_t *t = (vz_text_t *)malloc(sizeof *t);
    if (!t)
        return 0;
    *t = (vz_text_t){text_first(slot), copy, 0};
    if (!vz_py_ptrmap_put(&g_text, slot, t)) {
        free(t);
        return 0;
    }
    g_text_n++;
    return 1;
}

/* Unlinks the entry at '*link' and frees it (and its copy when
 * 'free_copy'): '*link' is then the next one. Mutex held; text_tidy
 * follows once the member's entries are walked. */
static void text_unlink(vz_text_t **link, int free_copy)
{
    vz_text_t *t = *link;
    *link = t->next;
    if (free_copy)
        free(t->copy);
    free(t);
    g_text_n--;
}

/* Forgets a member none of whose copies is left. Mutex held. */
static void text_tidy(char **slot)
{
    vz_text_t **head = text_head(slot);
    if (head && !*head)
        vz_py_ptrmap_del(&g_text, slot, NULL);
}

void vz_py_text_store(char **slot, char *copy, int may_free)
{
    pthread_mutex_lock(&g_text_mu);
    char *old = *slot;
    *slot = copy;
    for (vz_text_t **link = text_head(slot); link && *link;) {
        vz_text_t *t = *link;
        /* A copy the member no longer holds (the library or a record copy
         * put another pointer there) may still be read elsewhere: it is
         * kept like one replaced under a use. */
        if (may_free && (t->copy == old || t->replaced)) {
            text_unlink(link, 1); /* nothing reads it any more */
            continue;
        }
        t->replaced = 1;
        link = &t->next;
    }
    text_tidy(slot);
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

/* The first address at or after 'rec' where a text member can lie. */
static uintptr_t first_slot(const void *rec)
{
    const uintptr_t a = (uintptr_t)rec, align = _Alignof(char *);
    return (a + align - 1) / align * align;
}

void vz_py_texts_copied(void *dst, const void *src, size_t size)
{
    pthread_mutex_lock(&g_text_mu);
    if (!g_text_n) {
        pthread_mutex_unlock(&g_text_mu);
        return;
    }
    for (uintptr_t a = first_slot(dst), end = (uintptr_t)dst + size; a < end; a += sizeof(char *)) {
        char **slot = (char **)a;
        for (vz_text_t *t = text_first(slot); t; t = t->next)
            if (!t->replaced && *slot != t->copy)
                t->replaced = 1; /* overwritten by the copy */
    }
    for (uintptr_t a = first_slot(src), end = (uintptr_t)src + size; a < end; a += sizeof(char *)) {
        char **slot = (char **)a;
        char **to = (char **)((char *)dst + ((const char *)slot - (const char *)src));
        if (to == slot)
            continue;
        /* The member's copy the record copy took along gets a copy of its
         * own. */
        vz_text_t *t = text_first(slot);
        while (t && (t->replaced || *to != t->copy))
            t = t->next;
        char *dup = t ? strdup(t->copy) : NULL;
        if (!dup)
            continue; /* none, or both records show the one copy: the first free wins */
        *to = dup;
        if (!text_add(to, dup)) {
            *to = t->copy;
            free(dup);
        }
    }
    pthread_mutex_unlock(&g_text_mu);
}

void vz_py_texts_release(const void *rec, size_t size, int how)
{
    pthread_mutex_lock(&g_text_mu);
    if (g_text_n) {
        for (uintptr_t a = first_slot(rec), end = (uintptr_t)rec + size; a < end; a += sizeof(char *)) {
            char **slot = (char **)a;
            for (vz_text_t **link = text_head(slot); link && *link;) {
                if (how == VZ_PY_TEXTS_FREE || (*link)->replaced)
                    text_unlink(link, 1);
                else
                    link = &(*link)->next;
            }
            text_tidy(slot);
        }
    }
    pthread_mutex_unlock(&g_text_mu);
}
