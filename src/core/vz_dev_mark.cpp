// The thread's marks: which counted calls, opens, closes and callbacks of
// which devices this thread is inside of. Kept in a file of its own, out of
// line: the marks are nodes on the marking callers' stacks, and a compiler
// that inlines the push into a caller sees a local's address stored in a
// thread-local without the pop that takes it out again.
#include "vz_dev_priv.h"

namespace {

// The thread's marks, innermost first.
thread_local vz_dev_mark *tl_marks = nullptr;

} // namespace

void vz_dev_mark_push(vz_dev_mark *m)
{
    m->up = tl_marks;
    tl_marks = m;
}

void vz_dev_mark_pop(vz_dev_mark *m) { tl_marks = m->up; }

const vz_dev_mark *vz_dev_mark_of(const vezor_dev_t *dev)
{
    for (const vz_dev_mark *m = tl_marks; m; m = m->up)
        if (m->dev == dev)
            return m;
    return nullptr;
}

bool vz_dev_thread_in(const vezor_dev_priv_t *p, vz_dev_mark_kind kind)
{
    for (const vz_dev_mark *m = tl_marks; m; m = m->up)
        if (m->p == p && m->kind == kind)
            return true;
    return false;
}

vz_dev_mark *vz_dev_outermost_call(const vezor_dev_priv_t *p)
{
    vz_dev_mark *out = nullptr;
    for (vz_dev_mark *m = tl_marks; m; m = m->up)
        if (m->p == p && m->kind == vz_dev_mark_kind::call)
            out = m;
    return out;
}

bool vz_dev_thread_in_callback()
{
    for (const vz_dev_mark *m = tl_marks; m; m = m->up)
        if (m->kind == vz_dev_mark_kind::callback)
            return true;
    return false;
}

vezor_dev_priv_t *vz_dev_priv(vezor_dev_t *dev)
{
    if (!dev)
        return nullptr;
    if (const vz_dev_mark *m = vz_dev_mark_of(dev))
        return m->p;
    return static_cast<vezor_dev_priv_t *>(__atomic_load_n(&dev->handler, __ATOMIC_ACQUIRE));
}
