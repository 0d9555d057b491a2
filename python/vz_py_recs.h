/*
 * Memory of the caller's records and arrays while module calls use it, and
 * the text copies the module's setters put into record members.
 *
 * A call counts a use of every record its arguments show (the argument's
 * own address and those of the records it points into) until it returns.
 * A destructor called meanwhile takes the record from its proxy at once and
 * frees the memory when the last such call returns.
 *
 * A text member set through the module holds a copy the module made; the
 * file name of a record the module took over from the library is the
 * module's too. Such a text is freed when the member is set again, or when
 * its record is freed; while the record is in use by another call, or
 * belongs to an open device (the library keeps the pointers of a device's
 * record), the replaced text waits for the record's free or the device's
 * close instead. A record member copied into another record gives the copy
 * texts of its own.
 */
#ifndef VZ_PY_RECS_H
#define VZ_PY_RECS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- uses by calls (interpreter lock held) ---- */

/* Counts one use of the memory at 'p'; 0 with MemoryError set when it
 * cannot be counted. */
int vz_py_use(const void *p);
/* The same, 0 without an exception. */
int vz_py_use_quiet(const void *p);
/* Ends one use; a free asked while it was in use runs at the last. */
void vz_py_unuse(const void *p);
/* The number of calls using 'p'. */
unsigned vz_py_uses(const void *p);
/* Whether a free was asked for 'p' and waits for its uses to end. */
int vz_py_free_pending(const void *p);

/* A destructor frees 'p' (a record of 'size' bytes, freed by 'dealloc'):
 * 1 when it may free it now (its text copies are freed here); 0 when a call
 * uses it: the free runs when the last such call returns. */
int vz_py_rec_freeing(void *p, size_t size, void (*dealloc)(void *));

/* ---- text copies in members (own mutex; any thread) ---- */

/* Stores 'copy' (made by the module, or null) in the member 'slot' and
 * forgets or frees the copy of the module's it held before: freed when
 * 'may_free', else kept until its record is freed or its device closes. */
void vz_py_text_store(char **slot, char *copy, int may_free);
/* The member's text as bytes (None for null), read under the same mutex as
 * the stores. Interpreter lock held. */
PyObject *vz_py_text_bytes(char *const *slot);
/* The text the member 'slot' holds (put there by the library) is the
 * module's from now on, freed like a copy of its own. */
void vz_py_text_adopt(char **slot);
/* A library call filled the 'n' members 'slots' of a caller's record with
 * texts of its own (a device's, freed at its close): each member holds a
 * copy of the module's instead, stored as vz_py_text_store does. 0 with
 * MemoryError set when a copy cannot be made (the member is then null). */
int vz_py_texts_own(char **const *slots, int n, int may_free);
/* A record member of 'size' bytes was copied from 'src' to 'dst': the
 * module's texts it carried are duplicated for 'dst', so that each record
 * frees only its own. */
void vz_py_texts_copied(void *dst, const void *src, size_t size);

enum {
    VZ_PY_TEXTS_FREE,   /* the module frees the record: every text in it goes */
    VZ_PY_TEXTS_CLOSED, /* its device closed, the record stays: replaced texts go */
};
/* The copies of the record [rec, rec + size), by 'how'. */
void vz_py_texts_release(const void *rec, size_t size, int how);

#ifdef __cplusplus
}
#endif

#endif
