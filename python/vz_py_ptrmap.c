/*
 * Open addressing with linear probing; a removed key leaves a tombstone,
 * and the table is rebuilt without them when live and removed slots reach
 * half its size.
 */
#include "vz_py_ptrmap.h"

#include <stdint.h>
#include <stdlib.h>

/* The tombstone is the address of a private static, so it can never equal a caller's key, and it
   is not null, so probes pass over it. */
static const char g_tomb;
#define TOMB ((const void *)&g_tomb)

static size_t hash(const void *p)
{
    uint64_t x = (uint64_t)(uintptr_t)p;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return (size_t)x;
}

/* The slot holding 'key', or null. */
static vz_py_ptrmap_slot_t *find(const vz_py_ptrmap_t *m, const void *key)
{
    if (!m->cap || !key)
        return NULL;
    /* The probe always stops: reserve keeps live and removed slots at half the size or below, so
       an empty slot remains. */
    for (size_t i = hash(key) & (m->cap - 1);; i = (i + 1) & (m->cap - 1)) {
        if (m->slots[i].key == key)
            return &m->slots[i];
        if (!m->slots[i].key)
            return NULL;
    }
}

void **vz_py_ptrmap_get(const vz_py_ptrmap_t *m, const void *key)
{
    vz_py_ptrmap_slot_t *s = find(m, key);
    return s ? &s->val : NULL;
}

/* Room for one more key. */
static int reserve(vz_py_ptrmap_t *m)
{
    /* With 64 slots and 32 used, 33*2 = 66 > 64, so the table is rebuilt. */
    if ((m->used + 1) * 2 <= m->cap)
        return 1;
    size_t cap = m->cap ? m->cap : 64;
    /* The size follows live keys only: 20 live in 64 slots gives 21*2 = 42 <= 64, so the rebuild
       keeps 64 slots and just drops tombstones. */
    while ((m->live + 1) * 2 > cap)
        cap *= 2;
    vz_py_ptrmap_slot_t *t = (vz_py_ptrmap_slot_t *)calloc(cap, sizeof *t);
    if (!t)
        return 0;
    for (size_t i = 0; i < m->cap; i++) {
        const void *k = m->slots[i].key;
        if (!k || k == TOMB)
            continue;
        size_t j = hash(k) & (cap - 1);
        while (t[j].key)
            j = (j + 1) & (cap - 1);
        t[j] = m->slots[i];
    }
    free(m->slots);
    m->slots = t;
    m->cap = cap;
    m->used = m->live;
    return 1;
}

int vz_py_ptrmap_put(vz_py_ptrmap_t *m, const void *key, void *val)
{
    vz_py_ptrmap_slot_t *have = find(m, key);
    if (have) {
        have->val = val;
        return 1;
    }
    /* A null key is refused because null marks a never-used slot. */
    if (!key || !reserve(m))
        return 0;
    size_t j = hash(key) & (m->cap - 1);
    while (m->slots[j].key && m->slots[j].key != TOMB)
        j = (j + 1) & (m->cap - 1);
    /* Reusing a tombstone leaves 'used' unchanged. */
    if (!m->slots[j].key)
        m->used++;
    m->slots[j].key = key;
    m->slots[j].val = val;
    m->live++;
    return 1;
}

int vz_py_ptrmap_del(vz_py_ptrmap_t *m, const void *key, void **val)
{
    vz_py_ptrmap_slot_t *s = find(m, key);
    if (!s)
        return 0;
    if (val)
        *val = s->val;
    /* The slot gets a tombstone rather than null, so probes for keys stored past it still reach
       them. */
    s->key = TOMB;
    s->val = NULL;
    m->live--;
    return 1;
}
