// Device close, listing, calls in progress, URI, information, reset and the
// accessors the chip drivers use.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "core/vz_priv.h"
#include "vz_cap.h"
#include "vz_cap_rec.h"
#include "vz_dev_close.h"
#include "vz_dev_life.h"
#include "vz_dev_priv.h"
#include "vz_drv_call.h"

// Lock order: a record's lifecycle hold (vz_dev_life.h), then the close
// wait's mutex (rec_lock::m), then the record's lock (rec_lock::rw), then a
// handle's ready mutex; a call holds the record's lock only to count itself.
namespace {

uint32_t g_close_wait_steps = 200;
uint32_t g_close_wait_step_ms = 100;

// Close's own steps name close in what they report.
constexpr char k_close_fn[] = "vezor_dev_close";

// The record's lock and what close waits on. The table is never freed: a
// call that has the record in hand can always take its lock, whatever close
// did meanwhile. Records that share an entry only share a short lock.
struct rec_lock {
    // handler, published, closing, close_state, the hand-over of a close,
    // the call counts and the record's interface fields (if_info,
    // init_flag) while the record is in use
    pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
    // With cv: a handle's call count fell to 0, a close ended or gave up,
    // an open was published or failed.
    std::mutex m;
    std::condition_variable cv;
};
constexpr size_t k_rec_locks = 64;
rec_lock g_rec_locks[k_rec_locks];

rec_lock &lock_of(const vezor_dev_t *dev)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(dev);
    return g_rec_locks[(a >> 4 ^ a >> 10) % k_rec_locks];
}

// The record's lock held for a scope, for writing or for reading.
template <bool Write> class rec_hold {
public:
    explicit rec_hold(const vezor_dev_t *dev) : rw_(&lock_of(dev).rw)
    {
        if (Write)
            pthread_rwlock_wrlock(rw_);
        else
            pthread_rwlock_rdlock(rw_);
    }
    ~rec_hold() { pthread_rwlock_unlock(rw_); }
    rec_hold(const rec_hold &) = delete;
    rec_hold &operator=(const rec_hold &) = delete;

private:
    pthread_rwlock_t *rw_;
};
using rec_write_lock = rec_hold<true>;
using rec_read_lock = rec_hold<false>;

// handler is written under the record's lock, and read there or (by code
// outside a counted call that only compares it) atomically.
void set_handler(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    __atomic_store_n(&dev->handler, static_cast<void *>(p), __ATOMIC_RELEASE);
}

// Wakes whoever waits on the record: a close for calls to leave, a close
// or an open for another close or open to end. After the change, made
// under the record's lock, has been made.
void notify_record(const vezor_dev_t *dev)
{
    rec_lock &lk = lock_of(dev);
    std::lock_guard<std::mutex> g(lk.m);
    lk.cv.notify_all();
}

// Waits until no counted call is left on handle p; false when the bound
// passed first.
bool wait_calls_left(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    rec_lock &lk = lock_of(dev);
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
// nor closed any more. p is only read while the record still holds it.
void wait_not_busy(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    rec_lock &lk = lock_of(dev);
    std::unique_lock<std::mutex> g(lk.m);
    lk.cv.wait(g, [&] {
        rec_read_lock r(dev);
        return dev->handler != p || !busy_locked(p);
    });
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
// the device. The handle leaves the record when its teardown has finished.
void finish_close(vezor_dev_t *dev, vezor_dev_priv_t *p, bool free_record)
{
    {
        vz_dev_marked m(dev, p, vz_dev_mark_kind::closing);
        stop_capture(dev, p);
        if (!wait_calls_left(dev, p)) {
            vz_log(0, LOG_LEVEL_WARN, "WRN", "[%s] api wait timeout\n", k_close_fn);
            vz_log(0, LOG_LEVEL_WARN, "WRN",
                   "[%s]%u calls still in progress: device kept for a later close\n",
                   k_close_fn, (unsigned)p->calls.load());
            // Calls stay barred; a later close takes it up again.
            {
                rec_write_lock g(dev);
                p->close_state = VZ_CLOSE_KEPT;
            }
            notify_record(dev);
            return;
        }
        // A call that was inside may have started capture again.
        stop_capture(dev, p);
        vz_dev_teardown(dev, p, true, false);
    }
    vz_dev_free_record(dev, free_record);
}

// What a close found on the record.
enum class close_step { nothing, wait, finish, handed };

// One look at the record under its lock: claims the handle when nobody
// opens or closes it, and hands the close to the request of the device
// that is inside a callback when this close comes from a callback.
close_step claim(vezor_dev_t *dev, bool from_cb, bool free_record, vezor_dev_priv_t **out)
{
    rec_write_lock g(dev);
    vezor_dev_priv_t *p = static_cast<vezor_dev_priv_t *>(dev->handler);
    *out = p;
    if (!p)
        return close_step::nothing;
    if (busy_locked(p)) {
        if (from_cb && p->close_state == VZ_CLOSE_BUSY) {
            vz_log(0, LOG_LEVEL_INFO, "INF", "[%s]device is closing already\n", k_close_fn);
            return close_step::nothing;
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
    p->handoff_free = free_record;
    if (p->sync_ready)
        vz_cap_wake_stopped(p);
    vz_log(0, LOG_LEVEL_INFO, "INF",
           "[%s]called from a callback: the device closes when its frame request returns\n",
           k_close_fn);
    return close_step::handed;
}

void close_dev(vezor_dev_t *dev, bool free_record, bool wait_busy)
{
    const vz_dev_mark *m = vz_dev_mark_of(dev);
    if (m && m->kind != vz_dev_mark_kind::opening &&
        !(m->p && vz_dev_thread_in(m->p, vz_dev_mark_kind::callback))) {
        vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]called inside a call on the device: refused\n",
               k_close_fn);
        return;
    }
    // From a callback, a close never waits for another close or a lifecycle
    // call: those may wait for the request that runs the callback.
    const bool from_cb = vz_dev_thread_in_callback();
    std::unique_ptr<vz_dev_life_hold> life;
    if (!from_cb && !m)
        life.reset(new vz_dev_life_hold(dev));
    for (;;) {
        vezor_dev_priv_t *p = nullptr;
        switch (claim(dev, from_cb && !wait_busy, free_record, &p)) {
        case close_step::nothing:
        case close_step::handed:
            return; // the record is not touched again here
        case close_step::wait:
            wait_not_busy(dev, p);
            continue;
        case close_step::finish:
            finish_close(dev, p, free_record);
            return;
        }
    }
}

} // namespace

void vz_dev_set_close_wait_for_test(uint32_t steps, uint32_t step_ms)
{
    g_close_wait_steps = steps;
    g_close_wait_step_ms = step_ms;
}

vz_dev_api_scope::vz_dev_api_scope(vezor_dev_t *dev, const char *fn)
    : dev_(dev), p_(nullptr), mark_{dev, nullptr, vz_dev_mark_kind::call, nullptr}
{
    bool closing = false;
    if (dev) {
        // Library code inside a call enters through the handle its outer
        // call holds, whatever close began since. A callback's calls are
        // the application's: they enter as any call does.
        const vz_dev_mark *outer = vz_dev_mark_of(dev);
        rec_write_lock g(dev);
        vezor_dev_priv_t *p = static_cast<vezor_dev_priv_t *>(dev->handler);
        if (outer && outer->p && outer->kind == vz_dev_mark_kind::call) {
            p_ = outer->p;
        } else if (p && !p->closing && p->open.load() == 1 &&
                   (p->published || vz_dev_thread_in(p, vz_dev_mark_kind::opening))) {
            p_ = p;
        } else {
            closing = p && p->closing;
        }
        if (p_) {
            p_->calls++;
            if (dev->api_flag < UINT8_MAX)
                dev->api_flag++;
        }
    }
    if (!p_) {
        if (fn)
            vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]device is %s\n", fn,
                   closing ? "closing" : "not open");
        return;
    }
    mark_.p = p_;
    vz_dev_mark_push(&mark_);
}

vz_dev_api_scope::~vz_dev_api_scope()
{
    if (!p_)
        return;
    vz_dev_mark_pop(&mark_);
    // A close handed to this call (it is a frame request's outermost call,
    // whose callback was running when the close came) is finished here.
    bool handed = false, free_record = false;
    uint32_t left;
    {
        rec_write_lock g(dev_);
        if (p_->handoff_to == &mark_) {
            handed = true;
            free_record = p_->handoff_free;
            p_->handoff_to = nullptr;
        }
        left = --p_->calls;
        if (dev_->api_flag > 0)
            dev_->api_flag--;
    }
    if (left == 0)
        notify_record(dev_);
    if (handed) {
        vz_log(0, LOG_LEVEL_INFO, "INF", "[%s]closing the device as a callback asked\n",
               k_close_fn);
        finish_close(dev_, p_, free_record);
    }
}

void vz_dev_attach(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    rec_write_lock g(dev);
    dev->api_flag = 0;
    dev->lock = &lock_of(dev).rw;
    set_handler(dev, p);
}

void vz_dev_publish(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    {
        rec_write_lock g(dev);
        p->published = true;
    }
    notify_record(dev); // a close from a callback may wait for the open
}

void vz_dev_set_if_info(vezor_dev_t *dev, const vezor_dev_if_info_t *ifi, uint8_t init_flag)
{
    rec_write_lock g(dev);
    dev->if_info = *ifi;
    dev->init_flag = init_flag;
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
        rec_write_lock g(dev);
        if (dev->handler == p)
            set_handler(dev, nullptr);
        if (!dev->handler)
            dev->lock = nullptr;
    }
    delete p;
    notify_record(dev);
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

void vz_dev_close_keep_record(vezor_dev_t *dev) { close_dev(dev, false, true); }

void vezor_dev_close(vezor_dev_t *dev)
{
    VZ_LOGN1("[%s]close vezor device @ %p\n", static_cast<void *>(dev));
    if (dev)
        close_dev(dev, true, false);
}

int vezor_dev_list(vezor_dev_t *list, int room)
{
    if (!list || room < 1) {
        VZ_LOGE("[%s]  wrong params: dev_list=%p, dev_list_num=%d \n", static_cast<void *>(list),
                room);
        return 0;
    }
    std::memset(static_cast<void *>(list), 0, sizeof(vezor_dev_t) * (size_t)room);
    vezor_ll_dev_t *ll = static_cast<vezor_ll_dev_t *>(std::calloc((size_t)room, sizeof *ll));
    if (!ll)
        return 0;
    int n = vezor_ll_dev_list(ll, room);
    for (int i = 0; i < n; i++) {
        list[i].if_info = ll[i].if_info;
        list[i].init_flag = ll[i].init_flag;
    }
    std::free(ll);
    return n;
}

vezor_dev_t *vezor_dev_open_by_fd(int)
{
    VZ_LOGE("[%s]vezor_dev_open_by_fd currently only support in android!\n");
    return nullptr;
}

char *vezor_dev_get_uri(vezor_dev_t *dev, char *buf, int size)
{
    if (!dev || !buf || size < 1)
        return nullptr;
    // One reading of the record's interface: an open or a USB reset on
    // another thread rewrites it.
    vezor_dev_if_info_t ifi;
    uint8_t init_flag;
    {
        rec_read_lock g(dev);
        ifi = dev->if_info;
        init_flag = dev->init_flag;
    }
    if (!init_flag) {
        VZ_LOGE("[%s]get uri failed : device not inited\n");
        return nullptr;
    }
    switch (ifi.type) {
    case DEV_IF_USB:
        std::snprintf(buf, (size_t)size, "usb://%03u:%03u:%03u", ifi.info.usb.usb_bus_num,
                      ifi.info.usb.usb_port_num, ifi.info.usb.usb_dev_addr);
        break;
    case DEV_IF_ETH:
        std::snprintf(buf, (size_t)size, "eth://%u:%u@%.*s", ifi.info.eth.cid, ifi.info.eth.token,
                      (int)sizeof ifi.info.eth.addr, (const char *)ifi.info.eth.addr);
        break;
    case DEV_IF_FILE:
        std::snprintf(buf, (size_t)size, "file://%s",
                      ifi.info.fil.fname ? ifi.info.fil.fname : "");
        break;
    default:
        VZ_LOGE("[%s]unknown device type: %u\n", (unsigned)ifi.type);
        return nullptr;
    }
    return buf;
}

vezor_dev_info_t *vezor_dev_get_info(vezor_dev_t *dev, vezor_dev_info_t *info)
{
    if (!dev || !info)
        return nullptr;
    vz_dev_api_scope in(dev, __func__); // close must not free the record being copied
    if (!in.entered())
        return nullptr;
    *info = in.priv()->dev_info;
    return info;
}

bool vezor_dev_reset(vezor_dev_t *dev, vezor_dev_rst_e target)
{
    VZ_LOGD("[%s]rest device (target=%d)\n", (int)target);
    // A lifecycle call; inside a call or callback of the device (an open's
    // speed reset, a calibration packing, a callback) it runs within that
    // call instead, which a close already waits for.
    std::unique_ptr<vz_dev_life_hold> life;
    if (dev && !vz_dev_mark_of(dev))
        life.reset(new vz_dev_life_hold(dev));
    vz_dev_api_scope in(dev);
    if (!in.entered()) {
        VZ_LOGE("[%s] Device handler Is NULL!\r\n");
        return false;
    }
    if ((unsigned)target > DEV_RST_MCU) {
        VZ_LOGE("[%s]wrong reset target: %d\n", (int)target);
        return false;
    }
    vezor_dev_priv_t *p = in.priv();
    const bool ok = vezor_ll_dev_reset(&p->ll, (uint8_t)target);
    // After a USB reset the camera may be back at another address: the
    // record names it where it is now, for its URI and a later open.
    if (ok && target == DEV_RST_USB && p->ll.if_info.type == DEV_IF_USB) {
        rec_write_lock g(dev);
        dev->if_info.info.usb.usb_dev_addr = p->ll.if_info.info.usb.usb_dev_addr;
    }
    return ok;
}

char *vz_priv_get_param_absolute_name(vezor_dev_t *dev, char *buf, int size)
{
    vezor_dev_priv_t *p = vz_dev_priv_open(dev);
    if (!p || !buf || size < 2)
        return nullptr;
    std::snprintf(buf, (size_t)size - 1, "%svezor_param_%u.bin", dev->expath ? dev->expath : "",
                  p->param_id);
    buf[size - 1] = '\0';
    return buf;
}

uint32_t vz_priv_get_fps(vezor_dev_t *dev)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    return p ? p->fps.load() : 0;
}

uint32_t vz_priv_get_param_id(vezor_dev_t *dev)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    return p ? p->param_id : 0;
}

uint32_t vz_priv_get_fmt(vezor_dev_t *dev)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    return p ? p->frame_fmt.load() : 0;
}

vz_calib_len_map_t *vz_priv_get_len_calib_handle(vezor_dev_t *dev)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    return p ? &p->len_map : nullptr;
}

int vz_priv_len_map_set(vezor_dev_t *dev, const vz_calib_len_param_t *param)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    if (!p)
        return -22;
    // Built outside the lock: readers wait only for the swap.
    vz_calib_len_map_t map;
    std::memset(&map, 0, sizeof map);
    const int rc = param ? vz_calib_len_init_map(&map, param) : 0;
    pthread_rwlock_wrlock(&p->len_map_lock);
    std::swap(p->len_map, map);
    pthread_rwlock_unlock(&p->len_map_lock);
    vz_calib_len_uninit_map(&map); // the old one: no reader holds it now
    return rc;
}
