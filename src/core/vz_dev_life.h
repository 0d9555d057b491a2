/*
 * Lifecycle calls on one record (open and reset) run one at a time. The
 * hold is keyed by the record's address, so it serialises the calls on a
 * record whatever handle it has, and it is re-entrant on the holding thread
 * (an open that closes a stale handle or resets a slow USB device holds it
 * once more). A close takes no hold: the record's lock and its close state
 * order it against opens (vz_dev.cpp).
 *
 * Lock order: a lifecycle hold before any lock of the device; never waited
 * for by a thread that is inside a call or a callback of the record (a
 * close waiting for that call would wait for it), nor by a thread inside any
 * callback: the holder may be waiting for the request that runs it. Such a
 * thread only takes a hold that is free.
 */
#ifndef VZ_DEV_LIFE_H
#define VZ_DEV_LIFE_H

#include "vezor.h"

class vz_dev_life_hold {
public:
    // Waits for the hold; with wait false, takes it only when no other
    // thread holds it (held() tells).
    explicit vz_dev_life_hold(const vezor_dev_t *dev, bool wait = true);
    // The hold of the public lifecycle call fn: waited for, but from a
    // callback taken only when free; otherwise the call is refused with an
    // ERROR line naming fn (held() false).
    vz_dev_life_hold(const vezor_dev_t *dev, const char *fn);
    ~vz_dev_life_hold();
    vz_dev_life_hold(const vz_dev_life_hold &) = delete;
    vz_dev_life_hold &operator=(const vz_dev_life_hold &) = delete;
    bool held() const { return held_; }

private:
    const vezor_dev_t *dev_;
    bool held_ = false;
};

#endif
