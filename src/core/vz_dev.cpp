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
// wait's mutex (rec_lock::m), then the record's lock (rec_lock::rw); a call
// holds the record's lock only to count itself.
namespace {

uint32_t g_close_wait_steps = 200;
uint32_t g_close_wait_step_ms = 100;

// Close's own steps name close in what they report.
constexpr char k_close_fn[] = "vezor_dev_close";

// The record's lock and what close waits on. The table is never freed: a
// call that has the record in hand can always take its lock, whatever close
// did meanwhile. Records that share an entry only share a short lock.
struct rec_lock {
    // handler, published, closing, the call counts and the record's
    // interface fields (if_info, init_flag) while the record is in use
    pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
    std::mutex m; // with cv: a handle's call count fell to 0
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

// Takes handle p away from the record, under the record's lock: from here
// no new call enters, and no other close finds it.
void detach_locked(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    p->closing = 1;
    p->open = 0;
    set_handler(dev, nullptr);
}

// Takes the record's handle away; null when there is nothing to close.
vezor_dev_priv_t *detach(vezor_dev_t *dev)
{
    rec_write_lock g(dev);
    vezor_dev_priv_t *p = static_cast<vezor_dev_priv_t *>(dev->handler);
    if (p)
        detach_locked(dev, p);
    return p;
}

// Stops capture and wakes every caller waiting for frames, so that they
// leave, whatever capture state the handle shows.
void stop_capture(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    if (p->sync_ready && !vz_cap_stop_all(dev, p))
        vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]stop capture failed!\n", k_close_fn);
}

// The close of a handle taken away from the record, on a thread that holds
// the record's lifecycle hold and is inside no call of the device.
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
            // Back in the record for a later close; calls stay barred. No
            // other handle can be there: lifecycle calls wait for this one.
            rec_write_lock g(dev);
            set_handler(dev, p);
            return;
        }
        // A call that was inside may have started capture again.
        stop_capture(dev, p);
        vz_dev_teardown(dev, p, true, false);
    }
    vz_dev_free_record(dev, free_record);
}

void close_dev(vezor_dev_t *dev, bool free_record)
{
    if (const vz_dev_mark *m = vz_dev_mark_of(dev)) {
        vezor_dev_priv_t *p = m->p;
        if (p && vz_dev_thread_in(p, vz_dev_mark_kind::callback)) {
            // The request running the callback closes the device when it
            // returns (vz_dev_api_scope): it still uses the handle now.
            uint8_t want = free_record ? VZ_CLOSE_FREE : VZ_CLOSE_KEEP;
            if (p->close_asked.load() < want)
                p->close_asked = want;
            vz_log(0, LOG_LEVEL_INFO, "INF",
                   "[%s]called from a callback of the device: it closes when the frame "
                   "request returns\n",
                   k_close_fn);
            return;
        }
        if (m->kind != vz_dev_mark_kind::opening) {
            vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]called inside a call on the device: refused\n",
                   k_close_fn);
            return;
        }
    }
    vz_dev_life_hold life(dev);
    vezor_dev_priv_t *p = detach(dev);
    if (p)
        finish_close(dev, p, free_record);
}

// The close a callback asked for, carried out by the outermost call of the
// request that ran it: taken from the record while the call still counts,
// so that no other close frees the record under it, then finished once the
// call has left.
vezor_dev_priv_t *claim_asked_close(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    rec_write_lock g(dev);
    if (p->closing || dev->handler != p)
        return nullptr; // another close runs: it finishes the job
    detach_locked(dev, p);
    return p;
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
        }
        if (p_) {
            p_->calls++;
            if (dev->api_flag < UINT8_MAX)
                dev->api_flag++;
        }
    }
    if (!p_) {
        if (fn)
            vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]device is not open\n", fn);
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
    // The outermost call of this thread on the device carries out a close
    // that a callback inside it asked for.
    const bool outermost = vz_dev_mark_of(dev_) == nullptr;
    const uint8_t asked = outermost ? p_->close_asked.exchange(0) : 0;
    vezor_dev_priv_t *closing = asked ? claim_asked_close(dev_, p_) : nullptr;
    uint32_t left;
    {
        rec_write_lock g(dev_);
        left = --p_->calls;
        if (dev_->api_flag > 0)
            dev_->api_flag--;
    }
    if (left == 0) {
        rec_lock &lk = lock_of(dev_);
        std::lock_guard<std::mutex> g(lk.m);
        lk.cv.notify_all();
    }
    if (closing) {
        vz_log(0, LOG_LEVEL_INFO, "INF", "[%s]closing the device as its callback asked\n",
               k_close_fn);
        vz_dev_life_hold life(dev_);
        finish_close(dev_, closing, asked == VZ_CLOSE_FREE);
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
    rec_write_lock g(dev);
    p->published = true;
}

void vz_dev_set_if_info(vezor_dev_t *dev, const vezor_dev_if_info_t *ifi, uint8_t init_flag)
{
    rec_write_lock g(dev);
    dev->if_info = *ifi;
    dev->init_flag = init_flag;
}

void vz_dev_teardown(vezor_dev_t *dev, vezor_dev_priv_t *p, bool ll_open, bool free_record)
{
    {
        // Unreachable first (a failed open's handle is still in the record).
        rec_write_lock g(dev);
        if (dev->handler == p)
            set_handler(dev, nullptr);
        if (!dev->handler)
            dev->lock = nullptr;
    }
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
    delete p;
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

void vz_dev_close_keep_record(vezor_dev_t *dev) { close_dev(dev, false); }

void vezor_dev_close(vezor_dev_t *dev)
{
    VZ_LOGN1("[%s]close vezor device @ %p\n", static_cast<void *>(dev));
    if (dev)
        close_dev(dev, true);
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
