// USB transport: finding, opening, resetting and closing the camera, the
// event thread, and the operations table usb_ll_ops.
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_usb.h"

std::atomic<int> g_usb_ll_log_level{0};

namespace {

constexpr uint8_t k_cmd_dev = 0xC0;
constexpr uint16_t k_dev_reset = 0;
constexpr int k_reopen_tries = 15;
constexpr int k_reopen_pause_us = 200000;
constexpr int k_usb_reset_timeout_ms = 3000; // reported only
constexpr int k_drain_ms = 1000;             // longest wait for cancelled transfers at close

std::atomic<uint32_t> g_ids{(uint32_t)VZ_USB_VID_DEFAULT << 16 | VZ_USB_PID_DEFAULT};

bool ids_match(const libusb_device_descriptor &d)
{
    uint16_t vid, pid;
    vz_usb_get_ids(&vid, &pid);
    return d.idVendor == vid && d.idProduct == pid;
}

// One device of a device list: what it says it is and where it sits.
struct UsbDevAt {
    libusb_device *dev;
    libusb_device_descriptor desc;
    uint8_t bus, port, addr;
    int speed;
    bool camera; // the camera's ids and at least one configuration
};

// Reads device i of a list. One whose descriptor cannot be read is skipped,
// with an ERROR line under the name of the function walking the list.
bool read_dev_at(libusb_device **list, ssize_t i, const char *fn, UsbDevAt *at)
{
    at->dev = list[i];
    if (libusb_get_device_descriptor(at->dev, &at->desc) != 0) {
        VZ_LOG_AS(fn, LOG_LEVEL_ERROR, "ERR", "[%s]  Failed to get device desc of device %d\n",
                  (int)i);
        return false;
    }
    at->bus = libusb_get_bus_number(at->dev);
    at->port = libusb_get_port_number(at->dev);
    at->addr = libusb_get_device_address(at->dev);
    at->speed = libusb_get_device_speed(at->dev);
    at->camera = ids_match(at->desc) && at->desc.bNumConfigurations >= 1;
    return true;
}

} // namespace

void vz_usb_set_ids(uint16_t vid, uint16_t pid) { g_ids = (uint32_t)vid << 16 | pid; }

void vz_usb_get_ids(uint16_t *vid, uint16_t *pid)
{
    const uint32_t v = g_ids.load();
    *vid = (uint16_t)(v >> 16);
    *pid = (uint16_t)v;
}

namespace {

// Picks the first interface of configuration 0 with one alternate setting
// and two endpoints of opposite directions.
bool _parse_usb_dev_desc(libusb_device *dev, usb_ll_priv_t *p)
{
    libusb_config_descriptor *cfg;
    if (libusb_get_config_descriptor(dev, 0, &cfg) != 0)
        return false;
    bool found = false;
    for (uint8_t i = 0; i < cfg->bNumInterfaces && !found; i++) {
        const libusb_interface &itf = cfg->interface[i];
        if (itf.num_altsetting != 1 || itf.altsetting[0].bNumEndpoints != 2)
            continue;
        const libusb_endpoint_descriptor *ep = itf.altsetting[0].endpoint;
        const bool in0 = ep[0].bEndpointAddress & LIBUSB_ENDPOINT_IN;
        const bool in1 = ep[1].bEndpointAddress & LIBUSB_ENDPOINT_IN;
        if (in0 == in1) {
            VZ_LOGD("[%s] skip interface with two endpoints of the same direction\n");
            continue;
        }
        found = true;
        if (p) {
            p->ep_in = in0 ? ep[0].bEndpointAddress : ep[1].bEndpointAddress;
            p->ep_out = in0 ? ep[1].bEndpointAddress : ep[0].bEndpointAddress;
            p->iface = i;
            VZ_LOGT("[%s] VZU dev: ep_din=%x, ep_dout=%x, inf_idx=%u\n", p->ep_in, p->ep_out,
                    p->iface);
        }
    }
    libusb_free_config_descriptor(cfg);
    return found;
}

void _usb_ll_priv_create(vezor_ll_dev_t *ll)
{
    auto *p = new (std::nothrow) usb_ll_priv_t();
    if (!p)
        vz_fatal_exit(__func__, "malloc", -2);
    for (int i = 0; i < USB_LL_XFER_CNT; i++) {
        p->xfers[i] = libusb_alloc_transfer(0);
        p->bufs[i] = static_cast<usb_ll_xfer_buf_t *>(calloc(1, sizeof(usb_ll_xfer_buf_t)));
        if (!p->xfers[i] || !p->bufs[i])
            vz_fatal_exit(__func__, "malloc", -1);
        p->bufs[i]->capacity = USB_LL_XFER_SIZE;
        p->bufs[i]->dev = ll;
    }
    if (pthread_mutex_init(&p->mutex, nullptr) != 0)
        vz_fatal_exit(__func__, "pthread_mutex_init", -1);
    ll->priv = p;
}

void _usb_ll_priv_free(vezor_ll_dev_t *ll)
{
    auto *p = static_cast<usb_ll_priv_t *>(ll->priv);
    if (!p)
        return;
    for (int i = 0; i < USB_LL_XFER_CNT; i++) {
        libusb_free_transfer(p->xfers[i]);
        free(p->bufs[i]);
    }
    pthread_mutex_destroy(&p->mutex);
    delete p;
    ll->priv = nullptr;
}

bool _in_flight(usb_ll_priv_t *p)
{
    if (p->abandoned.load() > 0)
        return true;
    for (int i = 0; i < USB_LL_XFER_CNT; i++)
        if (p->bufs[i]->submitted.load())
            return true;
    return false;
}

void *_usb_ll_evt_thread(void *arg)
{
    auto *ll = static_cast<vezor_ll_dev_t *>(arg);
    auto *p = static_cast<usb_ll_priv_t *>(ll->priv);
    prctl(PR_SET_NAME, "LLUSBEvtLoop", 0, 0, 0);
    VZ_LOGD("[%s]enter\n");
    VZ_LOGD("[%s]Enter ll event loop...\n");
    bool failed = false;
    while (!__atomic_load_n(&p->exit_flag, __ATOMIC_ACQUIRE)) {
        timeval tv = {0, 200000};
        const int r = libusb_handle_events_timeout_completed(p->ctx, &tv, &p->exit_flag);
        if (r == 0)
            continue;
        if (r == LIBUSB_ERROR_INTERRUPTED) {
            VZ_LOGD("[%s]libusb_handle_events LIBUSB_ERROR_INTERRUPTED \n");
            continue;
        }
        if (r == LIBUSB_ERROR_TIMEOUT) {
            VZ_LOGW("[%s]libusb_handle_events timeout \n");
            failed = true;
            break;
        }
        VZ_LOGE("[%s]libusb reports error: %s\n", libusb_error_name(r));
        if (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_OVERFLOW)
            continue;
        failed = true;
        break;
    }
    if (failed) {
        // Nobody completes transfers any more: later calls fail at once, and
        // a running capture ends with an error the core hears of.
        p->evt_dead = 1;
        if (!p->stop.exchange(1)) {
            vezor_ll_cap_evt_f cb = p->cb.load();
            if (cb)
                cb(ll, VEZOR_ERR_CAP_UNKNOWN, nullptr, 0, p->cb_arg.load());
        }
    }
    VZ_LOGD("[%s]Exit ll event loop...\n");
    VZ_LOGD("[%s]exit\n");
    return nullptr;
}

// Closes the handle and the context; the private block, its mutex and the
// transfer buffers stay (a reset opens into them again). Mutex held.
void _usb_ll_shut(usb_ll_priv_t *p)
{
    // No capture callback from here on; cancelled and given-up transfers
    // are completed before the handle goes, so none is left to libusb.
    p->stop = 1;
    p->cb = nullptr;
    usb_ll_cancel_all(p);
    const int64_t end = vz_mono_ms() + k_drain_ms;
    if (!__atomic_load_n(&p->exit_flag, __ATOMIC_ACQUIRE)) {
        VZ_LOGD("[%s]stop evt thread...\n");
        while (p->evt_started && !p->evt_dead.load() && _in_flight(p) && vz_mono_ms() < end)
            usleep(5000);
        __atomic_store_n(&p->exit_flag, 1, __ATOMIC_RELEASE);
        if (p->evt_started) {
            libusb_interrupt_event_handler(p->ctx);
            pthread_join(p->evt_thread, nullptr);
            p->evt_started = false;
        }
    }
    while (_in_flight(p) && vz_mono_ms() < end) {
        timeval tv = {0, 10000};
        libusb_handle_events_timeout_completed(p->ctx, &tv, nullptr);
    }
    if (_in_flight(p))
        VZ_LOGW("[%s]transfers still pending at close\n");
    libusb_release_interface(p->handle, 0);
    libusb_release_interface(p->handle, 1);
    libusb_close(p->handle);
    // The transfers hold a reference to the device that libusb_exit would
    // leave dangling, and a pointer to the handle just closed.
    for (int i = 0; i < USB_LL_XFER_CNT; i++) {
        p->xfers[i]->dev_handle = nullptr;
        libusb_free_transfer(p->xfers[i]);
        p->xfers[i] = nullptr;
    }
    libusb_exit(p->ctx);
    p->handle = nullptr;
    p->ctx = nullptr;
}

} // namespace

void usb_ll_dev_close(vezor_ll_dev_t *ll)
{
    auto *p = ll ? static_cast<usb_ll_priv_t *>(ll->priv) : nullptr;
    if (!p) {
        VZ_LOGW("[%s]device no need to closed!\n");
        return;
    }
    // A block without handle is left by a reset that could not reopen.
    pthread_mutex_lock(&p->mutex);
    if (p->ctx && p->handle)
        _usb_ll_shut(p);
    pthread_mutex_unlock(&p->mutex);
    _usb_ll_priv_free(ll);
}

namespace {

// The opening steps log under the name of the function they serve.
constexpr char k_open_fn[] = "_usb_ll_open_into";

// The first open: the record names no device, so the first camera is taken
// and its place kept in the record for every later open.
void open_first_camera(vezor_ll_dev_t *ll, usb_ll_priv_t *p, const UsbDevAt &at)
{
    VZ_LOG_AS(k_open_fn, LOG_LEVEL_NOTICE2, "DBG",
              "[%s]found vezor device (speed=%d) @ %03d:%03d:%03d, EP_DIN=%x, EP_DOUT=%x\n",
              at.speed, at.bus, at.port, at.addr, p->ep_in, p->ep_out);
    if (at.speed < LIBUSB_SPEED_HIGH)
        VZ_LOG_AS(k_open_fn, LOG_LEVEL_WARN, "WRN",
                  "[%s]found vezor device not in HS mode (speed=%d) @ %03d:%03d:%03d\n", at.speed,
                  at.bus, at.port, at.addr);
    const int r = libusb_open(at.dev, &p->handle);
    if (r == 0) {
        vezor_dev_if_info_usb &u = ll->if_info.info.usb;
        ll->init_flag = 1;
        ll->if_info.type = DEV_IF_USB;
        u.usb_bus_num = at.bus, u.usb_port_num = at.port, u.usb_dev_addr = at.addr;
        u.usb_speed = (uint8_t)at.speed;
    } else {
        VZ_LOG_AS(k_open_fn, LOG_LEVEL_NOTICE1, "DBG",
                  "[%s]  failed to open this device: %s, try next ...\n", libusb_error_name(r));
        p->handle = nullptr;
    }
}

// A later open (or the reopen after a reset): the camera at the record's
// place; its speed may have changed, and after a reset its address.
void open_known_camera(vezor_ll_dev_t *ll, usb_ll_priv_t *p, const UsbDevAt &at, bool new_addr)
{
    VZ_LOG_AS(k_open_fn, LOG_LEVEL_DEBUG, "DBG",
              "[%s]open vezor device @ %03d:%03d:%03d, EP_DIN=%x, EP_DOUT=%x\n", at.bus, at.port,
              at.addr, p->ep_in, p->ep_out);
    const int r = libusb_open(at.dev, &p->handle);
    if (r == 0) {
        ll->if_info.info.usb.usb_speed = (uint8_t)at.speed;
        if (new_addr)
            ll->if_info.info.usb.usb_dev_addr = at.addr;
    } else {
        VZ_LOG_AS(k_open_fn, LOG_LEVEL_DEBUG, "DBG", "[%s]failed to open this device: %s\n",
                  libusb_error_name(r));
        p->handle = nullptr;
    }
}

// Walks the list in order until a camera is open in p->handle. With
// 'new_addr' the camera at the record's bus and port is taken at whatever
// address it has now (it re-enumerated), and that address is kept.
void open_from_list(vezor_ll_dev_t *ll, usb_ll_priv_t *p, libusb_device **list, ssize_t n,
                    bool new_addr)
{
    const vezor_dev_if_info_usb &u = ll->if_info.info.usb;
    for (ssize_t i = 0; i < n && !p->handle; i++) {
        UsbDevAt at;
        if (!read_dev_at(list, i, k_open_fn, &at))
            continue;
        if (ll->init_flag)
            VZ_LOG_AS(k_open_fn, LOG_LEVEL_TRACE, "TRC",
                      "[%s][%d] %04x:%04x (speed=%d) @ %03d:%03d:%03d\n", (int)i,
                      at.desc.idVendor, at.desc.idProduct, at.speed, at.bus, at.port, at.addr);
        if (!at.camera)
            continue;
        if (ll->init_flag &&
            (at.bus != u.usb_bus_num || at.port != u.usb_port_num ||
             (!new_addr && u.usb_dev_addr != 0xFF && at.addr != u.usb_dev_addr)))
            continue;
        if (!_parse_usb_dev_desc(at.dev, p))
            continue;
        if (ll->init_flag)
            open_known_camera(ll, p, at, new_addr);
        else
            open_first_camera(ll, p, at);
    }
}

// Finds and opens the camera into the existing private block; on failure
// the block holds no context and no handle. Mutex held. 'new_addr': see
// open_from_list.
bool _usb_ll_open_into(vezor_ll_dev_t *ll, usb_ll_priv_t *p, bool new_addr = false)
{
    for (int i = 0; i < USB_LL_XFER_CNT; i++) {
        if (!p->xfers[i] && !(p->xfers[i] = libusb_alloc_transfer(0)))
            vz_fatal_exit(__func__, "malloc", -1);
    }
    if (!p->ctx) {
        VZ_LOGD("[%s] create usb context\n");
        const int r = libusb_init(&p->ctx);
        if (r < 0) {
            VZ_LOGE("[%s] create usb context failed: %s\n", libusb_error_name(r));
            p->ctx = nullptr;
            return false;
        }
    }
    libusb_set_option(p->ctx, LIBUSB_OPTION_LOG_LEVEL, g_usb_ll_log_level.load());

    libusb_device **list;
    const ssize_t n = libusb_get_device_list(p->ctx, &list);
    if (n < 0) {
        VZ_LOGE("[%s]  enum libusb device failed: %d \n", (int)n);
        libusb_exit(p->ctx);
        p->ctx = nullptr;
        return false;
    }
    VZ_LOGT("[%s]  %d usb device found \n", (int)n);
    open_from_list(ll, p, list, n, new_addr);
    libusb_free_device_list(list, 1);
    if (!p->handle) {
        libusb_exit(p->ctx);
        p->ctx = nullptr;
        return false;
    }

    ll->if_info.type = DEV_IF_USB;
    libusb_set_auto_detach_kernel_driver(p->handle, 1);
    int r = libusb_claim_interface(p->handle, p->iface);
    if (r < 0) {
        VZ_LOGE("[%s]libusb_claim_interface %d failed: %s\n", p->iface, libusb_error_name(r));
        _usb_ll_shut(p);
        return false;
    }
    p->stop = 1;
    p->evt_dead = 0;
    __atomic_store_n(&p->exit_flag, 0, __ATOMIC_RELEASE);
    if (pthread_create(&p->evt_thread, nullptr, _usb_ll_evt_thread, ll) != 0) {
        VZ_LOGE("[%s] create evt thread failed\n");
        _usb_ll_shut(p);
        return false;
    }
    p->evt_started = true;
    // A reopen after a reset keeps the table that calls still running read.
    if (ll->ops != &usb_ll_ops)
        ll->ops = &usb_ll_ops;
    return true;
}

} // namespace

vezor_ll_dev_t *usb_ll_dev_open(vezor_ll_dev_t *ll)
{
    if (!ll || (ll->if_info.type != DEV_IF_USB && ll->if_info.type != DEV_IF_NONE))
        return nullptr;
    if (!ll->priv)
        _usb_ll_priv_create(ll);
    auto *p = static_cast<usb_ll_priv_t *>(ll->priv);
    pthread_mutex_lock(&p->mutex);
    if (p->handle) {
        pthread_mutex_unlock(&p->mutex);
        VZ_LOGW("[%s]device already open\n");
        return nullptr;
    }
    const bool ok = _usb_ll_open_into(ll, p);
    pthread_mutex_unlock(&p->mutex);
    if (!ok)
        _usb_ll_priv_free(ll);
    return ok ? ll : nullptr;
}

namespace {

bool usb_ll_dev_open_by_fd(vezor_ll_dev_t *ll, int fd)
{
    (void)fd; // the device is found by its place on the bus, as for dev_open
    if (!ll)
        return false;
    if (!ll->priv)
        _usb_ll_priv_create(ll);
    return usb_ll_dev_open(ll) != nullptr;
}

// Fills a list entry that names the device by its place, with its product
// and maker names read from a brief open. False when it cannot be opened.
bool fill_entry(vezor_ll_dev_t *e, const UsbDevAt &at)
{
    memset(e, 0, sizeof *e);
    e->if_info.type = DEV_IF_USB;
    vezor_dev_if_info_usb &u = e->if_info.info.usb;
    u.usb_bus_num = at.bus, u.usb_port_num = at.port, u.usb_dev_addr = at.addr;
    u.usb_speed = (uint8_t)at.speed;
    e->ops = &usb_ll_ops;
    e->init_flag = 1;
    libusb_device_handle *h;
    if (libusb_open(at.dev, &h) != 0)
        return false;
    if (libusb_get_string_descriptor_ascii(h, at.desc.iProduct, (unsigned char *)u.product,
                                           sizeof u.product) < 0)
        u.product[0] = '\0';
    if (libusb_get_string_descriptor_ascii(h, at.desc.iManufacturer, (unsigned char *)u.vendor,
                                           sizeof u.vendor) < 0)
        u.vendor[0] = '\0';
    u.product[sizeof u.product - 1] = '\0';
    u.vendor[sizeof u.vendor - 1] = '\0';
    libusb_close(h);
    return true;
}

} // namespace

int usb_ll_dev_list(vezor_ll_dev_t *entries, int max)
{
    if (!entries || max <= 0)
        return 0;
    memset(entries, 0, sizeof *entries * (size_t)max);
    libusb_context *ctx;
    if (libusb_init(&ctx) < 0)
        return 0;
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, g_usb_ll_log_level.load());
    libusb_device **list;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) {
        VZ_LOGE("[%s]  enum usb device failed: %d \n", (int)n);
        libusb_exit(ctx);
        return 0;
    }
    VZ_LOGD("[%s]probe vezor device (max=%d) in %d usb device\n", max, (int)n);
    int cnt = 0;
    for (ssize_t i = 0; i < n && cnt < max; i++) {
        UsbDevAt at;
        if (!read_dev_at(list, i, __func__, &at))
            continue;
        VZ_LOGT("[%s][%02d] %04x:%04x @ %03d:%03d:%03d\n", (int)i, at.desc.idVendor,
                at.desc.idProduct, at.port, at.bus, at.addr);
        if (!at.camera || !_parse_usb_dev_desc(at.dev, nullptr))
            continue;
        const vezor_dev_if_info_usb &u = entries[cnt].if_info.info.usb;
        if (!fill_entry(&entries[cnt], at))
            continue; // the next match takes this entry
        VZ_LOGD("[%s]  VEZOR device [%s, %s] found @ %03d:%03d:%03d (speed=%d)\n", u.vendor,
                u.product, at.port, at.bus, at.addr, at.speed);
        cnt++;
    }
    if (cnt < max)
        memset(&entries[cnt], 0, sizeof entries[cnt]); // a failed open leaves nothing behind
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return cnt;
}

bool usb_ll_dev_reset(vezor_ll_dev_t *ll, uint8_t target)
{
    usb_ll_priv_t *p;
    if (!usb_ll_lock(ll, &p))
        return false;
    VZ_LOGT("[%s]rest device (target=%d)\n", target);
    uint8_t a[4];
    vz_wr_u32le(a, target);
    if (target != DEV_RST_USB) {
        const bool ok =
            usb_ll_exe_cmd(ll, true, k_cmd_dev, k_dev_reset, a, sizeof a, USB_LL_CTRL_TIMEOUT_MS) &&
            usb_ll_check_last_cmd(ll, k_cmd_dev, k_dev_reset);
        pthread_mutex_unlock(&p->mutex);
        return ok;
    }
    VZ_LOGI("[%s]Reset usb if (timeout = %d ms) ...\n", k_usb_reset_timeout_ms);
    // The camera drops off the bus: no status to read, and the command's own
    // result says nothing.
    (void)usb_ll_exe_cmd(ll, true, k_cmd_dev, k_dev_reset, a, sizeof a, USB_LL_CTRL_TIMEOUT_MS);
    // A running capture ends here, with an error that wakes its waiter.
    if (!p->stop.exchange(1)) {
        vezor_ll_cap_evt_f cb = p->cb.load();
        if (cb)
            cb(ll, VEZOR_ERR_CAP_UNKNOWN, nullptr, 0, p->cb_arg.load());
    }
    // The private block and its mutex stay: a call that is about to lock
    // it finds the device closed, or open again, never freed memory.
    _usb_ll_shut(p);
    pthread_mutex_unlock(&p->mutex);
    // A device that drops off the bus comes back on the same port with the
    // next free address: it is looked for at any address, and the one it
    // has now is kept for later opens.
    bool reopened = false;
    for (int i = 0; i < k_reopen_tries && !reopened; i++) {
        usleep(k_reopen_pause_us);
        pthread_mutex_lock(&p->mutex);
        reopened = p->handle || _usb_ll_open_into(ll, p, true);
        pthread_mutex_unlock(&p->mutex);
    }
    if (!reopened)
        VZ_LOGW("[%s]reopen device failed!\n");
    VZ_LOGI("[%s]Reset usb if end. \n");
    return reopened;
}

// ---- the operations table ----

namespace {

bool usb_ll_init(void) { return true; }

void usb_ll_set_debug(int level)
{
    // vezor levels (trace .. warn) to libusb's (debug 4 .. none 0)
    static const int k_map[] = {4, 4, 3, 2, 1, 0};
    g_usb_ll_log_level = (level >= 0 && level <= 5) ? k_map[level] : 0;
}

bool usb_ll_open_slot(vezor_ll_dev_t *ll) { return usb_ll_dev_open(ll) != nullptr; }

void usb_ll_close_slot(vezor_ll_dev_t *ll)
{
    if (ll && ll->if_info.type == DEV_IF_USB)
        usb_ll_dev_close(ll);
}

} // namespace

extern const vezor_ll_ops_t usb_ll_ops = {
    usb_ll_init,
    nullptr, // uninit: nothing to undo
    usb_ll_set_debug,
    usb_ll_open_slot,
    usb_ll_dev_open_by_fd,
    usb_ll_close_slot,
    usb_ll_dev_list,
    usb_ll_exe_cmd_slot,
    usb_ll_tx_data,
    usb_ll_cap_abort,
    nullptr, // cap_wait: data arrives by itself
    usb_ll_cap_start,
    usb_ll_cap_stop,
    nullptr, // cap_seek: a camera cannot seek
    usb_ll_dev_reset,
    usb_ll_reg_write,
    usb_ll_reg_read,
    usb_ll_param_set,
    usb_ll_param_get,
};
