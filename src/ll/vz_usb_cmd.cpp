// USB transport: the camera's class control protocol on endpoint 0. Every
// command is a control transfer followed by a read of the 60-byte status
// block; parameters go two per command, registers fourteen per command.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_usb.h"

namespace {

// bmRequestType of the camera's commands: a class request to an endpoint,
// host to device and device to host.
constexpr uint8_t k_cmd_req_out = LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_ENDPOINT;
// The IN variant adds only the direction bit to the same class and endpoint request type.
constexpr uint8_t k_cmd_req_in = k_cmd_req_out | LIBUSB_ENDPOINT_IN;
static_assert(k_cmd_req_out == 0x22 && k_cmd_req_in == 0xA2, "the camera's request types");
// These are the request codes: a status read, device commands whose value selects parameter set or
// get, and register commands whose value selects write or read.
constexpr uint8_t k_cmd_status = 0xB0;
constexpr uint8_t k_cmd_dev = 0xC0;
constexpr uint8_t k_cmd_reg = 0xC2;
constexpr uint16_t k_dev_param_set = 3, k_dev_param_get = 4;
constexpr uint16_t k_reg_write = 0, k_reg_read = 1;
// In the status block as check_last_cmd reads it, byte 0 is the state, byte 1 echoes the request
// code, byte 2 holds the low byte of the value, and an error text starts at byte 3.
constexpr int k_status_len = 60;
constexpr uint8_t k_state_busy = 0xFE, k_state_error = 0xFF;
constexpr int k_params_per_cmd = 2;
constexpr uint16_t k_regs_per_cmd = 14;
// A register header is the target byte, a 32-bit little-endian address and a 16-bit little-endian
// byte count: 1 + 4 + 2 = 7 bytes.
constexpr int k_reg_hdr_len = 7;
constexpr int k_busy_pause_us = 2000;

} // namespace

// Who frees a transfer that a caller stopped waiting for: 0 pending, 1
// completed (the waiter frees), 2 given up (the completion frees).
struct usb_ll_waiter {
    // The state leaves 0 only through a compare-exchange, so exactly one of the waiter and the
    // completion wins and takes ownership.
    std::atomic<int> state;
    usb_ll_priv_t *p;
};

namespace {

// If the completion wins the change from 0 to 1, the waiter is still polling and frees everything.
// If not, the waiter already marked it given up (2), so the completion drops the abandoned count
// and frees the waiter and the transfer; the buffer goes with it through
// LIBUSB_TRANSFER_FREE_BUFFER.
void LIBUSB_CALL _usb_ll_on_cmd_finish(libusb_transfer *t)
{
    VZ_LOGT("[%s]tx actual_len = %d, status  = %d\n", t->actual_length, (int)t->status);
    auto *w = static_cast<usb_ll_waiter *>(t->user_data);
    int expect = 0;
    if (w->state.compare_exchange_strong(expect, 1))
        return;
    w->p->abandoned--;
    delete w;
    libusb_free_transfer(t);
}

} // namespace

// On out of memory this returns null and leaves the transfer untouched. usb_ll_exe_cmd sets the
// same callback and waiter again through libusb_fill_control_transfer.
usb_ll_waiter *usb_ll_wait_attach(usb_ll_priv_t *p, libusb_transfer *t)
{
    auto *w = new (std::nothrow) usb_ll_waiter;
    if (!w)
        return nullptr;
    w->state = 0;
    w->p = p;
    t->user_data = w;
    t->callback = _usb_ll_on_cmd_finish;
    return w;
}

void usb_ll_wait_detach(usb_ll_waiter *w) { delete w; }

namespace {

// Zero here means the default bound, USB_LL_WAIT_MS.
std::atomic<int> g_wait_ms{0};           // 0: USB_LL_WAIT_MS
std::atomic<bool> g_slow_cancel{false};
constexpr int k_slow_cancel_limit_ms = 60000;

} // namespace

int usb_ll_wait_ms(void)
{
    const int ms = g_wait_ms.load();
    return ms > 0 ? ms : USB_LL_WAIT_MS;
}

// Zero or negative values are stored as 0, which brings back the default bound.
void usb_ll_set_wait_ms_for_test(int ms) { g_wait_ms = ms > 0 ? ms : 0; }

void usb_ll_set_slow_cancel_for_test(bool on) { g_slow_cancel = on; }

// The poll also ends when the event thread has died, because no completion can come after that.
// abandoned is raised before the give-up compare-exchange: once the state reads 2 the completion
// may decrement at once, and raising it first keeps the count from going below zero. On every path
// except a give-up, the waiter is deleted here.
int usb_ll_wait(usb_ll_waiter *w, libusb_transfer *t, int wait_ms, bool *gave_up, bool *at_bound)
{
    usb_ll_priv_t *p = w->p;
    const int64_t end = vz_mono_ms() + wait_ms;
    *gave_up = false;
    *at_bound = false;
    while (w->state.load() == 0 && vz_mono_ms() < end && !p->evt_dead.load())
        usleep(USB_LL_POLL_MS * 1000);
    if (w->state.load() == 0) {
        // Cancel first, then mark: a transfer marked given up may be freed
        // by its completion at any moment, so it is never touched after.
        libusb_cancel_transfer(t);
        if (g_slow_cancel.load()) {
            const int64_t lim = vz_mono_ms() + k_slow_cancel_limit_ms;
            while (w->state.load() == 0 && vz_mono_ms() < lim && !p->evt_dead.load())
                usleep(USB_LL_POLL_MS * 1000);
        }
        *at_bound = true;
        p->abandoned++;
        int expect = 0;
        if (w->state.compare_exchange_strong(expect, 2)) {
            *gave_up = true;
            return LIBUSB_ERROR_TIMEOUT;
        }
        p->abandoned--; // it completed meanwhile: the caller frees it
        // Ended by the cancel just sent: the command timed out all the
        // same. One that completed by itself in between counts as done.
        if (t->status == LIBUSB_TRANSFER_CANCELLED) {
            delete w;
            return LIBUSB_ERROR_TIMEOUT;
        }
        *at_bound = false;
    }
    delete w;
    return usb_ll_xfer_result(t);
}

// A cancelled transfer maps to an I/O error here. The timeout for a wait that ran past its bound
// comes from usb_ll_wait instead.
int usb_ll_xfer_result(const libusb_transfer *t)
{
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return t->actual_length;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED:
        return LIBUSB_ERROR_IO;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    }
    VZ_LOGW("[%s]unrecognised status code %d", (int)t->status);
    return LIBUSB_ERROR_OTHER;
}

// The checks run with the mutex held, so a caller never starts a command sequence on a device
// whose handle is gone, whose completion flag is set or whose event thread has stopped.
bool usb_ll_lock(vezor_ll_dev_t *ll, usb_ll_priv_t **out)
{
    usb_ll_priv_t *p = ll ? static_cast<usb_ll_priv_t *>(ll->priv) : nullptr;
    if (!p)
        return false;
    pthread_mutex_lock(&p->mutex);
    if (!p->ctx || !p->handle || __atomic_load_n(&p->exit_flag, __ATOMIC_ACQUIRE) ||
        p->evt_dead.load()) {
        pthread_mutex_unlock(&p->mutex);
        return false;
    }
    *out = p;
    return true;
}

// h2d selects the write direction. For a read, data receives at most len bytes. Success needs the
// actual length to equal len exactly, so a 60-byte status read that returns 58 bytes fails. Once
// submitted, the transfer owns the buffer: t.reset() frees both, and on a give-up t is released to
// the completion.
int usb_ll_exe_cmd(vezor_ll_dev_t *ll, bool h2d, uint8_t code, uint16_t value, void *data,
                   uint32_t len, uint32_t timeout_ms)
{
    usb_ll_priv_t *p = ll ? static_cast<usb_ll_priv_t *>(ll->priv) : nullptr;
    if (!p || !p->handle) {
        VZ_LOGE("[%s] USB handler Is NULL!\r\n");
        return 0;
    }
    if (len > 0xFFFF || (len && !data)) { // wLength is 16 bits wide
        VZ_LOGE("[%s]bad command data: len=%u\n", len);
        return 0;
    }
    usb_ll_xfer_ptr t(libusb_alloc_transfer(0));
    usb_ll_buf_ptr buf(static_cast<unsigned char *>(malloc(len + LIBUSB_CONTROL_SETUP_SIZE)));
    usb_ll_waiter *w = t ? usb_ll_wait_attach(p, t.get()) : nullptr;
    if (!t || !buf || !w) {
        VZ_LOGE("[%s]no memory\n");
        // w may be null here, and deleting a null waiter does nothing.
        usb_ll_wait_detach(w);
        return 0;
    }
    libusb_fill_control_setup(buf.get(), h2d ? k_cmd_req_out : k_cmd_req_in, code, value, 0,
                              (uint16_t)len);
    if (h2d && len)
        memcpy(buf.get() + LIBUSB_CONTROL_SETUP_SIZE, data, len);
    // From here the transfer frees the buffer with itself.
    libusb_fill_control_transfer(t.get(), p->handle, buf.release(), _usb_ll_on_cmd_finish, w,
                                 timeout_ms);
    t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    int r = libusb_submit_transfer(t.get());
    if (r < 0) {
        VZ_LOGE("[%s]libusb_submit_transfer failed: r = %d (%s)\n", r, libusb_error_name(r));
        // The flags are already set, so when t goes out of scope it frees the released buffer
        // along with itself.
        usb_ll_wait_detach(w);
        return 0;
    }
    bool gave_up, at_bound;
    r = usb_ll_wait(w, t.get(), usb_ll_wait_ms(), &gave_up, &at_bound);
    if (gave_up)
        t.release(); // its completion frees it
    // When the transfer was not given up, t still owns it and frees it as this return leaves the
    // scope.
    if (at_bound) {
        VZ_LOGD("[%s]control transfer timeout !\n");
        VZ_LOGE("[%s]exe usb cmd failed: %s\n", libusb_error_name(LIBUSB_ERROR_TIMEOUT));
        return 0;
    }
    if (!h2d && r > 0)
        memcpy(data, libusb_control_transfer_get_data(t.get()),
               std::min<uint32_t>((uint32_t)r, len));
    t.reset();
    if (r != (int)len) {
        VZ_LOGE("[%s]exe usb cmd failed: %s\n", libusb_error_name(r));
        return 0;
    }
    return 1;
}

// Reads the status block after a command and polls while it reports busy, pausing 2 ms between
// reads until the control wait bound runs out. A failed read, a status that names another command,
// or an error state gives 0; any other state gives 1.
int usb_ll_check_last_cmd(vezor_ll_dev_t *ll, uint8_t code, uint16_t value)
{
    // A busy device is asked again after a short pause, within the same
    // bound as any control wait: a status stuck on busy must not hang us.
    const int wait_ms = usb_ll_wait_ms();
    const int64_t end = vz_mono_ms() + wait_ms;
    for (;;) {
        uint8_t st[k_status_len] = {};
        if (!usb_ll_exe_cmd(ll, false, k_cmd_status, 0, st, k_status_len, USB_LL_CTRL_TIMEOUT_MS))
            return 0;
        // Only the low byte of the value is compared, because the block echoes a single byte of
        // it.
        if (st[1] != code || st[2] != (uint8_t)value) {
            VZ_LOGW("[%s] last cmd (t=0x%x,v=0x%x) is not as expect(t=0x%x,v=0x%x)\r\n", st[1],
                    st[2], code, value);
            return 0;
        }
        if (st[0] == k_state_error) {
            // The text buffer is 58 bytes. It copies 57 bytes, from byte 3 through byte 59 of the
            // block, and the last byte ends the string, so the copy stays inside both buffers.
            char text[k_status_len - 2];
            memcpy(text, st + 3, sizeof text - 1);
            text[sizeof text - 1] = '\0';
            VZ_LOGE("[%s]%s\n", text);
            return 0;
        }
        if (st[0] != k_state_busy)
            return 1;
        if (vz_mono_ms() >= end) {
            VZ_LOGE("[%s]device still busy after %d ms (t=0x%x,v=0x%x)\n", wait_ms, code, value);
            return 0;
        }
        usleep(k_busy_pause_us);
    }
}

// Both phases run under one lock. First the data is written with code and value and checked; then,
// unless write_only is set, the same code and value read back into the same buffer and are checked
// again.
bool usb_ll_exe_cmd_slot(vezor_ll_dev_t *ll, uint8_t write_only, uint8_t code, uint16_t value,
                         void *data, uint32_t len, uint32_t timeout_ms)
{
    usb_ll_locked lock(ll);
    if (!lock.priv())
        return false;
    bool ok = usb_ll_exe_cmd(ll, true, code, value, data, len, timeout_ms) &&
              usb_ll_check_last_cmd(ll, code, value);
    if (ok && !write_only)
        ok = usb_ll_exe_cmd(ll, false, code, value, data, len, timeout_ms) &&
             usb_ll_check_last_cmd(ll, code, value);
    return ok;
}

// The lock is taken per chunk, so other command sequences can run between chunks. For example, cnt
// 5 sends chunks of 2, 2 and 1. A failure leaves the chunks already sent applied on the device.
bool usb_ll_param_set(vezor_ll_dev_t *ll, const vezor_ll_param_item_t *items, int cnt)
{
    if (cnt <= 0 || !items)
        return false;
    for (int off = 0; off < cnt; off += k_params_per_cmd) {
        const int n = std::min(k_params_per_cmd, cnt - off);
        const uint32_t bytes = (uint32_t)(n * (int)sizeof(vezor_ll_param_item_t));
        usb_ll_locked lock(ll);
        if (!lock.priv())
            return false;
        // exe_cmd only reads host-to-device data
        void *data = const_cast<vezor_ll_param_item_t *>(items + off);
        bool ok = usb_ll_exe_cmd(ll, true, k_cmd_dev, k_dev_param_set, data, bytes,
                                 USB_LL_CTRL_TIMEOUT_MS) &&
                  usb_ll_check_last_cmd(ll, k_cmd_dev, k_dev_param_set);
        if (!ok)
            return false;
    }
    return true;
}

// Unlike set, a zero count succeeds here. Values are cleared first, so items in chunks never read
// stay zeroed. Each chunk writes its items to the device, checks the status, then reads the same
// number of bytes back into those items and checks again.
bool usb_ll_param_get(vezor_ll_dev_t *ll, vezor_ll_param_item_t *items, int cnt)
{
    if (cnt <= 0)
        return true;
    if (!items)
        return false;
    for (int i = 0; i < cnt; i++) {
        items[i].param_val_len = 0;
        memset(&items[i].param_val, 0, sizeof items[i].param_val);
    }
    for (int off = 0; off < cnt; off += k_params_per_cmd) {
        const int n = std::min(k_params_per_cmd, cnt - off);
        const uint32_t bytes = (uint32_t)(n * (int)sizeof(vezor_ll_param_item_t));
        usb_ll_locked lock(ll);
        if (!lock.priv())
            return false;
        bool ok = true;
        if (!usb_ll_exe_cmd(ll, true, k_cmd_dev, k_dev_param_get, items + off, bytes,
                            USB_LL_CTRL_TIMEOUT_MS)) {
            VZ_LOGE("[%s]write phase failed\n");
            ok = false;
        } else if (!usb_ll_check_last_cmd(ll, k_cmd_dev, k_dev_param_get)) {
            ok = false;
        } else if (!usb_ll_exe_cmd(ll, false, k_cmd_dev, k_dev_param_get, items + off, bytes,
                                   USB_LL_CTRL_TIMEOUT_MS) ||
                   !usb_ll_check_last_cmd(ll, k_cmd_dev, k_dev_param_get)) {
            VZ_LOGE("[%s]read phase failed\n");
            ok = false;
        }
        if (!ok)
            return false;
    }
    return true;
}

namespace {

// The byte count field is 4 * n, four bytes for each register.
void _reg_hdr(uint8_t *h, uint8_t target, uint32_t addr, uint16_t n)
{
    h[0] = target;
    vz_wr_u32le(h + 1, addr);
    vz_wr_u16le(h + 5, (uint16_t)(4 * n));
}

} // namespace

// Each chunk covers up to 14 registers in a 7 + 56 = 63-byte buffer. For example, cnt 30 gives
// chunks of 14, 14 and 2 at addresses base, base + 14 and base + 28. A failure leaves earlier
// chunks written.
bool usb_ll_reg_write(vezor_ll_dev_t *ll, uint8_t target, uint32_t base, const uint32_t *vals,
                      uint16_t cnt)
{
    if (cnt == 0)
        return true;
    if (!vals)
        return false;
    for (uint16_t off = 0; off < cnt;) {
        const uint16_t n = std::min<uint16_t>(k_regs_per_cmd, (uint16_t)(cnt - off));
        uint8_t buf[k_reg_hdr_len + 4 * k_regs_per_cmd];
        _reg_hdr(buf, target, base + off, n);
        for (uint16_t i = 0; i < n; i++)
            vz_wr_u32le(buf + k_reg_hdr_len + 4 * i, vals[off + i]);
        usb_ll_locked lock(ll);
        if (!lock.priv())
            return false;
        bool ok = usb_ll_exe_cmd(ll, true, k_cmd_reg, k_reg_write, buf,
                                 (uint32_t)(k_reg_hdr_len + 4 * n), USB_LL_CTRL_TIMEOUT_MS) &&
                  usb_ll_check_last_cmd(ll, k_cmd_reg, k_reg_write);
        if (!ok) {
            VZ_LOGE("[%s]write phase failed\n");
            return false;
        }
        off = (uint16_t)(off + n);
    }
    return true;
}

// For each chunk, the header is written and checked, then 4 * n data bytes are read and checked.
// Only after both phases succeed are the values decoded into vals, so a failure leaves entries
// from earlier chunks filled and later ones untouched.
bool usb_ll_reg_read(vezor_ll_dev_t *ll, uint8_t target, uint32_t base, uint32_t *vals,
                     uint16_t cnt)
{
    if (cnt == 0)
        return true;
    if (!vals)
        return false;
    for (uint16_t off = 0; off < cnt;) {
        const uint16_t n = std::min<uint16_t>(k_regs_per_cmd, (uint16_t)(cnt - off));
        uint8_t hdr[k_reg_hdr_len];
        uint8_t data[4 * k_regs_per_cmd];
        _reg_hdr(hdr, target, base + off, n);
        usb_ll_locked lock(ll);
        if (!lock.priv())
            return false;
        bool ok = true;
        if (!usb_ll_exe_cmd(ll, true, k_cmd_reg, k_reg_read, hdr, k_reg_hdr_len,
                            USB_LL_CTRL_TIMEOUT_MS) ||
            !usb_ll_check_last_cmd(ll, k_cmd_reg, k_reg_read)) {
            VZ_LOGE("[%s]write phase failed\n");
            ok = false;
        } else if (!usb_ll_exe_cmd(ll, false, k_cmd_reg, k_reg_read, data, 4u * n,
                                   USB_LL_CTRL_TIMEOUT_MS) ||
                   !usb_ll_check_last_cmd(ll, k_cmd_reg, k_reg_read)) {
            VZ_LOGE("[%s]read phase failed\n");
            ok = false;
        }
        if (!ok)
            return false;
        for (uint16_t i = 0; i < n; i++)
            vals[off + i] = vz_rd_u32le(data + 4 * i);
        off = (uint16_t)(off + n);
    }
    return true;
}
