// Device close, listing, calls in progress, URI, information, reset and the
// accessors the chip drivers use.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "core/vz_priv.h"
#include "vz_cap.h"
#include "vz_cap_rec.h"
#include "vz_dev_close.h"
#include "vz_dev_priv.h"
#include "vz_drv_call.h"

// Lock order: the close wait's mutex (rec_lock::m) before the record's lock
// (rec_lock::rw); a call holds the record's lock only to count itself.
namespace {

uint32_t g_close_wait_steps = 200;
uint32_t g_close_wait_step_ms = 100;

// The record's lock and what close waits on. The table is never freed: a
// call that has the record in hand can always take its lock, whatever close
// did meanwhile. Records that share an entry only share a short lock.
struct rec_lock {
    pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER; // handler, api_flag, published
    std::mutex m;                                     // with cv: a count fell to 0
    std::condition_variable cv;
};
constexpr size_t k_rec_locks = 64;
rec_lock g_rec_locks[k_rec_locks];

rec_lock &lock_of(const vezor_dev_t *dev)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(dev);
    return g_rec_locks[(a >> 4 ^ a >> 10) % k_rec_locks];
}

class rec_write_lock {
public:
    explicit rec_write_lock(const vezor_dev_t *dev) : rw_(&lock_of(dev).rw)
    {
        pthread_rwlock_wrlock(rw_);
    }
    ~rec_write_lock() { pthread_rwlock_unlock(rw_); }
    rec_write_lock(const rec_write_lock &) = delete;
    rec_write_lock &operator=(const rec_write_lock &) = delete;

private:
    pthread_rwlock_t *rw_;
};

// The thread's marks, innermost first.
thread_local vz_dev_mark *tl_marks = nullptr;

const vz_dev_mark *mark_of(const vezor_dev_t *dev)
{
    for (const vz_dev_mark *m = tl_marks; m; m = m->up)
        if (m->dev == dev)
            return m;
    return nullptr;
}

// handler is written under the record's lock, and read there or (by code
// outside a counted call that only compares it) atomically.
void set_handler(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    __atomic_store_n(&dev->handler, static_cast<void *>(p), __ATOMIC_RELEASE);
}

uint8_t api_count(vezor_dev_t *dev)
{
    pthread_rwlock_t *rw = &lock_of(dev).rw;
    pthread_rwlock_rdlock(rw);
    uint8_t n = dev->api_flag;
    pthread_rwlock_unlock(rw);
    return n;
}

// Waits until no counted call is left on the record; false when the bound
// passed first.
bool wait_calls_left(vezor_dev_t *dev)
{
    rec_lock &lk = lock_of(dev);
    const auto bound =
        std::chrono::milliseconds((uint64_t)g_close_wait_steps * g_close_wait_step_ms);
    std::unique_lock<std::mutex> g(lk.m);
    return lk.cv.wait_for(g, bound, [&] { return api_count(dev) == 0; });
}

// Takes the handle away from the record: from here no new call enters, and
// no other close finds it. Null when there is nothing to close, or when this
// thread is inside a call or a callback of the device (whose close would
// wait for itself).
vezor_dev_priv_t *detach(vezor_dev_t *dev)
{
    rec_write_lock g(dev);
    vezor_dev_priv_t *p = static_cast<vezor_dev_priv_t *>(dev->handler);
    if (!p)
        return nullptr;
    if (vz_dev_thread_in(p, vz_dev_mark_kind::callback)) {
        VZ_LOGE("[%s]vezor_dev_close called from a callback of the device: refused\n");
        return nullptr;
    }
    if (vz_dev_thread_in(p, vz_dev_mark_kind::call)) {
        VZ_LOGE("[%s]vezor_dev_close called inside a call on the device: refused\n");
        return nullptr;
    }
    p->closing = 1;
    p->open = 0;
    set_handler(dev, nullptr);
    return p;
}

void stop_capture(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    if (p->cap_state != VZ_CAP_STOPPED && p->sync_ready) {
        if (_vezor_cap_stop(dev, p))
            p->cap_state = VZ_CAP_STOPPED;
        else
            VZ_LOGE("[%s]stop capture failed!\n");
    }
}

void close_dev(vezor_dev_t *dev, bool free_record)
{
    vezor_dev_priv_t *p = detach(dev);
    if (!p)
        return;
    {
        vz_dev_marked m(dev, p, vz_dev_mark_kind::closing);
        // Stopping wakes a caller that waits for frames, so that it leaves.
        stop_capture(dev, p);
        if (!wait_calls_left(dev)) {
            VZ_LOGW("[%s] api wait timeout\n");
            VZ_LOGW("[%s]%u calls still in progress: device kept for a later close\n",
                    (unsigned)api_count(dev));
            // Back in the record for a later close; calls stay barred.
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

} // namespace

void vz_dev_set_close_wait_for_test(uint32_t steps, uint32_t step_ms)
{
    g_close_wait_steps = steps;
    g_close_wait_step_ms = step_ms;
}

void vz_dev_mark_push(vz_dev_mark *m)
{
    m->up = tl_marks;
    tl_marks = m;
}

void vz_dev_mark_pop(vz_dev_mark *m) { tl_marks = m->up; }

bool vz_dev_thread_in(const vezor_dev_priv_t *p, vz_dev_mark_kind kind)
{
    for (const vz_dev_mark *m = tl_marks; m; m = m->up)
        if (m->p == p && m->kind == kind)
            return true;
    return false;
}

vezor_dev_priv_t *vz_dev_priv(vezor_dev_t *dev)
{
    if (!dev)
        return nullptr;
    if (const vz_dev_mark *m = mark_of(dev))
        return m->p;
    return static_cast<vezor_dev_priv_t *>(__atomic_load_n(&dev->handler, __ATOMIC_ACQUIRE));
}

vz_dev_api_scope::vz_dev_api_scope(vezor_dev_t *dev, const char *fn)
    : dev_(dev), p_(nullptr), mark_{dev, nullptr, vz_dev_mark_kind::call, nullptr}
{
    if (dev) {
        rec_write_lock g(dev);
        vezor_dev_priv_t *p = static_cast<vezor_dev_priv_t *>(dev->handler);
        if (p && !p->closing && p->open.load() == 1 && dev->api_flag < UINT8_MAX &&
            (p->published || vz_dev_thread_in(p, vz_dev_mark_kind::opening))) {
            dev->api_flag++;
            p_ = p;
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
    uint8_t left;
    {
        rec_write_lock g(dev_);
        if (dev_->api_flag > 0)
            dev_->api_flag--;
        left = dev_->api_flag;
    }
    if (left == 0) {
        rec_lock &lk = lock_of(dev_);
        std::lock_guard<std::mutex> g(lk.m);
        lk.cv.notify_all();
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

void vz_dev_teardown(vezor_dev_t *dev, vezor_dev_priv_t *p, bool ll_open, bool free_record)
{
    {
        // Unreachable first (a failed open's handle is still in the record).
        rec_write_lock g(dev);
        if (dev->handler == p)
            set_handler(dev, nullptr);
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
    // (a reopen) still needs its name.
    if (!free_record || !dev->alloc_flag)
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
    if (!dev->init_flag) {
        VZ_LOGE("[%s]get uri failed : device not inited\n");
        return nullptr;
    }
    const vezor_dev_if_info_t &ifi = dev->if_info;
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
    if (ok && target == DEV_RST_USB && p->ll.if_info.type == DEV_IF_USB)
        dev->if_info.info.usb.usb_dev_addr = p->ll.if_info.info.usb.usb_dev_addr;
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
