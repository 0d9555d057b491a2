/*
 * A table keyed by address, for what the module remembers per record or
 * array (typed arrays' counts, text copies per member, filled records):
 * finding, adding and removing cost the same however many are kept. The
 * caller owns the locking.
 */
#ifndef VZ_PY_PTRMAP_H
#define VZ_PY_PTRMAP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const void *key; /* null: never used; vz_py_ptrmap's tombstone: removed */
    void *val;
} vz_py_ptrmap_slot_t;

typedef struct {
    vz_py_ptrmap_slot_t *slots;
    size_t cap;  /* a power of two, or 0 */
    size_t used; /* live and removed slots */
    size_t live;
} vz_py_ptrmap_t;

#define VZ_PY_PTRMAP_INIT {NULL, 0, 0, 0}

/* The value stored for 'key' (not null), or null when there is none. */
void **vz_py_ptrmap_get(const vz_py_ptrmap_t *m, const void *key);
/* Stores 'val' for 'key', replacing a value stored before. 0 when there is
 * no memory for it (nothing changed). */
int vz_py_ptrmap_put(vz_py_ptrmap_t *m, const void *key, void *val);
/* Removes 'key': 1 with its value in '*val' (when not null), 0 when it was
 * not there. */
int vz_py_ptrmap_del(vz_py_ptrmap_t *m, const void *key, void **val);

#ifdef __cplusplus
}
#endif

#endif
