// The record's lock, calls in progress, listing, URI, information, reset
// and the accessors the chip drivers use.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "core/vz_priv.h"
#include "vz_dev_close.h"
#include "vz_dev_life.h"
#include "vz_dev_priv.h"
#include "vz_dev_rec.h"
#include "vz_drv_call.h"

namespace {

constexpr size_t k_rec_locks = 64;
vz_rec_lock g_rec_locks[k_rec_locks];

// Whether this thread's last outermost call on a device was refused
// because a close had claimed the handle or torn it down: set by a call
// that could not enter, or that entered and gave up before its work
// (vz_dev_note_closing);
// cleared as an outermost call enters. An outermost call that entered
// leaves it as its own work set it, whatever its close hand-over did and
// whatever the callbacks it ran called (vz_dev_callback_scope). This
// thread only.
thread_local bool tl_refused_closing;

} // namespace

void vz_dev_note_closing(const vezor_dev_priv_t *p)
{
    if (p && p->closing)
        tl_refused_closing = true;
}

bool vz_dev_refused_word() { return tl_refused_closing; }

void vz_dev_set_refused_word(bool refused) { tl_refused_closing = refused; }

bool vz_dev_take_refused_closed(void)
{
    const bool refused = tl_refused_closing;
    tl_refused_closing = false;
    return refused;
}

vz_rec_lock &vz_rec_lock_of(const vezor_dev_t *dev)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(dev);
    return g_rec_locks[(a >> 4 ^ a >> 10) % k_rec_locks];
}

void vz_rec_notify(const vezor_dev_t *dev)
{
    vz_rec_lock &lk = vz_rec_lock_of(dev);
    std::lock_guard<std::mutex> g(lk.m);
    lk.cv.notify_all();
}

vz_dev_api_scope::vz_dev_api_scope(vezor_dev_t *dev, const char *fn)
    : dev_(dev), p_(nullptr), mark_{dev, nullptr, vz_dev_mark_kind::call, nullptr}
{
    bool no_handle = true;
    if (dev) {
        // Library code inside a call enters through the handle its outer
        // call holds, whatever close began since. A callback's calls are
        // the application's: they enter as any call does.
        const vz_dev_mark *outer = vz_dev_mark_of(dev);
        vz_rec_write_lock g(dev);
        vezor_dev_priv_t *p = static_cast<vezor_dev_priv_t *>(dev->handler);
        no_handle = !p;
        outermost_ = !(outer && outer->p && outer->kind == vz_dev_mark_kind::call);
        if (!outermost_) {
            p_ = outer->p;
        } else if (p && !p->closing && p->open.load() == 1 &&
                   (p->published || vz_dev_thread_in(p, vz_dev_mark_kind::opening))) {
            p_ = p;
        } else {
            closing_ = p && p->closing;
        }
        if (p_) {
            p_->calls++;
            if (dev->api_flag < UINT8_MAX)
                dev->api_flag++;
        }
    }
    if (!p_) {
        tl_refused_closing = closing_ || no_handle;
        if (fn)
            vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]device is %s\n", fn,
                   closing_ ? "closing" : "not open");
        return;
    }
    if (outermost_)
        tl_refused_closing = false;
    mark_.p = p_;
    vz_dev_mark_push(&mark_);
}

vz_dev_api_scope::~vz_dev_api_scope()
{
    if (!p_)
        return;
    vz_dev_mark_pop(&mark_);
    const bool refused = tl_refused_closing;
    // A close handed to this call (it is a frame request's outermost call,
    // whose callback was running when the close came) is finished here.
    bool handed = false;
    uint32_t left;
    {
        vz_rec_write_lock g(dev_);
        if (p_->handoff_to == &mark_) {
            handed = true;
            p_->handoff_to = nullptr;
        }
        left = --p_->calls;
        if (dev_->api_flag > 0)
            dev_->api_flag--;
    }
    if (left == 0)
        vz_rec_notify(dev_);
    if (handed)
        vz_dev_finish_handed_close(dev_, p_);
    if (outermost_)
        tl_refused_closing = refused;
}

void vz_dev_attach(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    vz_rec_write_lock g(dev);
    dev->api_flag = 0;
    dev->lock = &vz_rec_lock_of(dev).rw;
    vz_rec_set_handler(dev, p);
}

void vz_dev_publish(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    {
        vz_rec_write_lock g(dev);
        p->published = true;
    }
    vz_rec_notify(dev); // a close from a callback may wait for the open
}

void vz_dev_set_if_info(vezor_dev_t *dev, const vezor_dev_if_info_t *ifi, uint8_t init_flag)
{
    vz_rec_write_lock g(dev);
    dev->if_info = *ifi;
    dev->init_flag = init_flag;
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
        vz_rec_read_lock g(dev);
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
    std::optional<vz_dev_life_hold> life;
    if (dev && !vz_dev_mark_of(dev)) {
        life.emplace(dev, __func__);
        if (!life->held())
            return false;
    }
    vz_dev_api_scope in(dev);
    if (!in.entered()) {
        if (in.closing())
            VZ_LOGE("[%s]device is closing\n");
        else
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
        vz_rec_write_lock g(dev);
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
