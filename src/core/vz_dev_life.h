/*
 * Lifecycle calls on one record (open, close, reset, and the close that a
 * callback asked for) run one at a time. The hold is keyed by the record's
 * address, so it serialises the calls on a record whatever handle it has,
 * and it is re-entrant on the holding thread (an open that closes a stale
 * handle or resets a slow USB device holds it once more).
 *
 * Lock order: a lifecycle hold before any lock of the device; never taken
 * by a thread that is inside a call or a callback of the record (a close
 * waiting for that call would wait for it).
 */
#ifndef VZ_DEV_LIFE_H
#define VZ_DEV_LIFE_H

#include "vezor.h"

class vz_dev_life_hold {
public:
    explicit vz_dev_life_hold(const vezor_dev_t *dev);
    ~vz_dev_life_hold();
    vz_dev_life_hold(const vz_dev_life_hold &) = delete;
    vz_dev_life_hold &operator=(const vz_dev_life_hold &) = delete;

private:
    const vezor_dev_t *dev_;
};

#endif
