/*
 * The record's lock and the condition its waiters share, for the device
 * files of the core (calls, open, close).
 *
 * The locks live in a process-wide table picked by the record's address and
 * are never freed: a call that has the record in hand can always take its
 * lock, whatever a close did meanwhile. Records that share an entry only
 * share a short lock.
 *
 * Lock order: a record's lifecycle hold (vz_dev_life.h), then the wait's
 * mutex (m), then the record's lock (rw), then a handle's ready mutex; a
 * call holds the record's lock only to count itself.
 */
#ifndef VZ_DEV_REC_H
#define VZ_DEV_REC_H

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "vezor.h"

struct vezor_dev_priv_t;

struct vz_rec_lock {
    // handler, published, closing, close_state, the hand-over of a close,
    // the call counts and the record's interface fields (if_info,
    // init_flag) while the record is in use
    pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
    // With cv: a handle's call count fell to 0, a close ended or gave up,
    // an open was published or failed.
    std::mutex m;
    std::condition_variable cv;
};

vz_rec_lock &vz_rec_lock_of(const vezor_dev_t *dev);

// The record's lock held for a scope, for writing or for reading.
template <bool Write> class vz_rec_hold {
public:
    explicit vz_rec_hold(const vezor_dev_t *dev) : rw_(&vz_rec_lock_of(dev).rw)
    {
        if (Write)
            pthread_rwlock_wrlock(rw_);
        else
            pthread_rwlock_rdlock(rw_);
    }
    ~vz_rec_hold() { pthread_rwlock_unlock(rw_); }
    vz_rec_hold(const vz_rec_hold &) = delete;
    vz_rec_hold &operator=(const vz_rec_hold &) = delete;

private:
    pthread_rwlock_t *rw_;
};
using vz_rec_write_lock = vz_rec_hold<true>;
using vz_rec_read_lock = vz_rec_hold<false>;

// handler is written under the record's lock, and read there or (by code
// outside a counted call that only compares it) atomically.
inline void vz_rec_set_handler(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    __atomic_store_n(&dev->handler, static_cast<void *>(p), __ATOMIC_RELEASE);
}

// Wakes whoever waits on the record: a close for calls to leave, a close
// or an open for another close or open to end. After the change, made
// under the record's lock, has been made.
void vz_rec_notify(const vezor_dev_t *dev);

#endif
