// Device close: the claim of a handle, the hand-over of a close asked from a
// callback, the wait for calls in progress, and the teardown.
//
// A close claims the handle under the record's lock; from then on no call
// enters and no request begins waiting. It stops capture, waits (bounded)
// for the calls inside, and tears the handle down; the handle leaves the
// record only when its teardown has finished, so a reopen waits for it.
//
// A thread inside a callback never waits here for anything that may be
// waiting for a callback: a close it asks of a device whose frame request
// runs a callback is handed to that request, and a close under way
// elsewhere is not waited for.
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/vz_log.h"
#include "vz_cap.h"
#include "vz_cap_rec.h"
#include "vz_dev_close.h"
#include "vz_dev_priv.h"
#include "vz_dev_rec.h"
#include "vz_drv_call.h"

namespace {

uint32_t g_close_wait_steps = 200;
uint32_t g_close_wait_step_ms = 100;

// Close's own steps name close in what they report.
constexpr char k_close_fn[] = "vezor_dev_close";

// Waits until no counted call is left on handle p; false when the bound
// passed first.
bool wait_calls_left(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    vz_rec_lock &lk = vz_rec_lock_of(dev);
    const auto bound =
        std::chrono::milliseconds((uint64_t)g_close_wait_steps * g_close_wait_step_ms);
    std::unique_lock<std::mutex> g(lk.m);
    return lk.cv.wait_for(g, bound, [&] { return p->calls.load() == 0; });
}

// Whether handle p of the record is being opened by another thread or
// closed (by another thread, or by a request it was handed to). The
// record's lock is held.
bool busy_locked(vezor_dev_priv_t *p)
{
    return p->close_state == VZ_CLOSE_BUSY ||
           (!p->published && !vz_dev_thread_in(p, vz_dev_mark_kind::opening));
}

// Waits until handle p has left the record, or is neither being opened
// nor closed any more; whether it is still there. p is only read while the
// record still holds it.
bool wait_not_busy(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    vz_rec_lock &lk = vz_rec_lock_of(dev);
    bool there = true;
    std::unique_lock<std::mutex> g(lk.m);
    lk.cv.wait(g, [&] {
        vz_rec_read_lock r(dev);
        there = dev->handler == p;
        return !there || !busy_locked(p);
    });
    return there;
}

// Claims the close of handle p, under the record's lock: from here no new
// call enters, no request begins waiting, and no other close carries it out.
void claim_locked(vezor_dev_priv_t *p)
{
    p->closing = 1;
    p->open = 0;
    p->close_state = VZ_CLOSE_BUSY;
}

// Stops capture and wakes every caller waiting for frames, so that they
// leave, whatever capture state the handle shows.
void stop_capture(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    if (p->sync_ready && !vz_cap_stop_all(dev, p))
        vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]stop capture failed!\n", k_close_fn);
}

// The close of a handle this thread has claimed; it is inside no call of
// the device. True when the handle is torn down; false when calls outlasted
// the wait and the handle stays, claimed, for a later close.
bool finish_close(vezor_dev_t *dev, vezor_dev_priv_t *p, bool free_record)
{
    {
        vz_dev_marked m(dev, p, vz_dev_mark_kind::closing);
        stop_capture(dev, p);
        vz_cap_pause(VZ_PAUSE_CLOSE_CALLS, dev);
        if (!wait_calls_left(dev, p)) {
            vz_log(0, LOG_LEVEL_WARN, "WRN", "[%s] api wait timeout\n", k_close_fn);
            vz_log(0, LOG_LEVEL_WARN, "WRN",
                   "[%s]%u calls still in progress: device kept for a later close\n",
                   k_close_fn, (unsigned)p->calls.load());
            // Calls stay barred; a later close takes it up again.
            {
                vz_rec_write_lock g(dev);
                p->close_state = VZ_CLOSE_KEPT;
            }
            vz_rec_notify(dev);
            return false;
        }
        // A call that was inside may have started capture again.
        stop_capture(dev, p);
        vz_dev_teardown(dev, p, true, false);
    }
    vz_dev_free_record(dev, free_record);
    return true;
}

// What a close found on the record.
enum class close_step {
    none,    // no handle
    closing, // from a callback: a close under way elsewhere, not waited for
    wait,    // another thread opens or closes the handle
    finish,  // claimed: this thread carries the close out
    handed,  // claimed and handed to the request that runs a callback
};

// One look at the record under its lock: claims the handle when nobody
// opens or closes it, and from a callback hands the close to the device's
// request when that request is inside a callback.
close_step claim(vezor_dev_t *dev, bool from_cb, vezor_dev_priv_t **out)
{
    vz_rec_write_lock g(dev);
    vezor_dev_priv_t *p = static_cast<vezor_dev_priv_t *>(dev->handler);
    *out = p;
    if (!p)
        return close_step::none;
    if (busy_locked(p)) {
        // The close under way may wait for the request that runs this
        // callback. (An open under way never waits for a callback: that
        // wait is bounded by the open's own work.)
        if (from_cb && p->close_state == VZ_CLOSE_BUSY) {
            vz_log(0, LOG_LEVEL_INFO, "INF", "[%s]device is closing already\n", k_close_fn);
            return close_step::closing;
        }
        return close_step::wait;
    }
    claim_locked(p);
    vz_dev_mark *req = from_cb ? p->cb_req.load() : nullptr;
    if (!req)
        return close_step::finish;
    // The request is inside a callback (this one, or one that may be
    // closing the device this callback runs for): waiting for it could wait
    // for ever. It finishes the close when it returns; until then it takes
    // no more frames and runs no more callbacks.
    p->handoff_to = req;
    if (p->sync_ready)
        vz_cap_wake_stopped(p);
    vz_log(0, LOG_LEVEL_INFO, "INF",
           "[%s]called from a callback: the device closes when its frame request returns\n",
           k_close_fn);
    return close_step::handed;
}

// A close of the record from a thread inside no call of it (or inside its
// callback). free_record: whether a close carried out here frees a record
// the library allocated; one handed to a request always does (a close by
// vezor_dev_close, or the close of an open that then fails).
vz_close_result close_dev(vezor_dev_t *dev, bool free_record)
{
    const bool from_cb = vz_dev_thread_in_callback();
    for (;;) {
        vezor_dev_priv_t *p = nullptr;
        switch (claim(dev, from_cb, &p)) {
        case close_step::none:
            return vz_close_result::closed;
        case close_step::closing:
        case close_step::handed:
            return vz_close_result::closing; // the record is not touched again here
        case close_step::wait:
            // Holds nothing while it waits: a close handed to a request
            // waits for that request's callback, which may call anything.
            vz_cap_pause(VZ_PAUSE_CLOSE_BUSY, dev);
            if (!wait_not_busy(dev, p))
                return vz_close_result::closed; // the close under way is done
            continue; // opened meanwhile, or kept by a close that gave up
        case close_step::finish:
            return finish_close(dev, p, free_record) ? vz_close_result::closed
                                                     : vz_close_result::kept;
        }
    }
}

} // namespace

void vz_dev_set_close_wait_for_test(uint32_t steps, uint32_t step_ms)
{
    g_close_wait_steps = steps;
    g_close_wait_step_ms = step_ms;
}

void vz_dev_finish_handed_close(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    vz_log(0, LOG_LEVEL_INFO, "INF", "[%s]closing the device as a callback asked\n", k_close_fn);
    finish_close(dev, p, true);
}

void vz_dev_teardown(vezor_dev_t *dev, vezor_dev_priv_t *p, bool ll_open, bool free_record)
{
    // The handle stays in the record (claimed by a close, or a failed open's
    // and not yet published) until everything it holds is released: a
    // reopen waits, so that a driver row or a transport is never shared by
    // a handle being torn down and a new one.
    vz_dev_mark closing = {dev, p, vz_dev_mark_kind::closing, nullptr};
    vz_dev_mark_push(&closing); // the driver's uninit still reaches its handle
    p->open = 0;
    if (ll_open)
        vezor_ll_dev_close(&p->ll);
    if (p->sync_ready) {
        pthread_cond_destroy(&p->rdy_cond);
        pthread_mutex_destroy(&p->rdy_mutex);
        pthread_mutex_destroy(&p->cap_mutex);
    }
    if (p->drv_ready) {
        vz_drv_uninit(p);
        vz_drv_release(p->drv, dev);
    }
    // Drivers build the map into the handle; the handle owns it.
    vz_calib_len_uninit_map(&p->len_map);
    pthread_rwlock_destroy(&p->len_map_lock);
    pthread_rwlock_destroy(&p->state_lock);
    if (p->stream)
        vz_stream_destroy(p->stream);
    vz_cap_cfg_release(p);
    if (p->sync_ready) {
        pthread_mutex_lock(&p->rec_mutex);
        if (p->rec_writer)
            vz_rec_writer_close(p);
        pthread_mutex_unlock(&p->rec_mutex);
        pthread_mutex_destroy(&p->rec_mutex);
    }
    std::free(p->dev_info.id.uri);
    std::free(p->dev_info.calib.freq_list);
    vz_dev_mark_pop(&closing);
    {
        vz_rec_write_lock g(dev);
        if (dev->handler == p)
            vz_rec_set_handler(dev, nullptr);
        if (!dev->handler)
            dev->lock = nullptr;
    }
    delete p;
    vz_rec_notify(dev);
    vz_dev_free_record(dev, free_record);
}

void vz_dev_free_record(vezor_dev_t *dev, bool free_record)
{
    // Only a name the library allocated (vezor_dev_open_by_uri) is freed: a
    // caller's record may point at its own string, and a record that stays
    // (a reopen) still needs its name. A record opened again meanwhile is
    // in use: it stays.
    if (!free_record || !dev->alloc_flag || __atomic_load_n(&dev->handler, __ATOMIC_ACQUIRE))
        return;
    if (dev->if_info.type == DEV_IF_FILE) {
        std::free(dev->if_info.info.fil.fname);
        dev->if_info.info.fil.fname = nullptr;
    }
    std::free(dev);
}

vz_close_result vz_dev_close_for_open(vezor_dev_t *dev) { return close_dev(dev, false); }

void vezor_dev_close(vezor_dev_t *dev)
{
    VZ_LOGN1("[%s]close vezor device @ %p\n", static_cast<void *>(dev));
    if (!dev)
        return;
    const vz_dev_mark *m = vz_dev_mark_of(dev);
    if (m && m->kind != vz_dev_mark_kind::opening &&
        !(m->p && vz_dev_thread_in(m->p, vz_dev_mark_kind::callback))) {
        VZ_LOGE("[%s]called inside a call on the device: refused\n");
        return;
    }
    close_dev(dev, true);
}
