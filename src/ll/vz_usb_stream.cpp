// USB transport: the capture stream (16 bulk IN transfers in flight, each
// resubmitted from its completion on the event thread) and bulk OUT data.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_usb.h"

namespace {

constexpr uint8_t k_cmd_reg = 0xC2;
constexpr uint16_t k_cap_start = 4, k_cap_stop = 5;

} // namespace

void LIBUSB_CALL on_usb_trans_event(libusb_transfer *t)
{
    const int i = (int)libusb_transfer_get_stream_id(t);
    auto *b = static_cast<usb_ll_xfer_buf_t *>(t->user_data);
    vezor_ll_dev_t *ll = b->dev;
    auto *p = static_cast<usb_ll_priv_t *>(ll->priv);
    VZ_LOGT("[%s]trans[%d]: txlen=%d, status = %d\n", i, t->actual_length, (int)t->status);

    int evt;
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        evt = 0;
        break;
    case LIBUSB_TRANSFER_CANCELLED:
        VZ_LOGT("[%s]trans[%d] cancelled (last_tx=%d)\n", i, t->actual_length);
        evt = 0;
        break;
    case LIBUSB_TRANSFER_TIMED_OUT:
        VZ_LOGD("[%s]trans[%d] timeout (last_tx=%d)\n", i, t->actual_length);
        evt = VEZOR_ERR_CAP_TIMEOUT;
        break;
    case LIBUSB_TRANSFER_STALL:
        VZ_LOGW("[%s]trans[%d] stall (last_tx=%d)\n", i, t->actual_length);
        evt = VEZOR_ERR_CAP_STALL;
        if (libusb_clear_halt(p->handle, p->ep_in) < 0)
            VZ_LOGE("[%s] Clear halt failed on EP: %0x!\r\n", p->ep_in);
        break;
    default: // also "no device" and transfer errors after an unplug: never silence
        VZ_LOGW("[%s]trans[%d] error (%d) (last_tx=%d)\n", i, (int)t->status, t->actual_length);
        evt = VEZOR_ERR_CAP_UNKNOWN;
        break;
    }
    vezor_ll_cap_evt_f cb = p->cb.load();
    if (cb)
        cb(ll, evt, b->data, (uint32_t)t->actual_length, p->cb_arg.load());

    b->submitted = 0;
    if (p->stop.load())
        return;
    t->timeout = USB_LL_BULK_TIMEOUT_MS;
    VZ_LOGT("[%s]trans[%d] issue: size=%d \n", i, t->length);
    const int r = libusb_submit_transfer(t);
    if (r == 0) {
        b->submitted = 1;
        return;
    }
    VZ_LOGE("[%s]Unable to submit URB. libusb error code: %d\n", r);
    // A device that is gone, or the last transfer lost, ends the capture:
    // the core must hear of it rather than wait on a silent stream.
    bool others = false;
    for (int j = 0; j < USB_LL_XFER_CNT; j++)
        others = others || p->bufs[j]->submitted.load();
    if ((r == LIBUSB_ERROR_NO_DEVICE || !others) && cb)
        cb(ll, VEZOR_ERR_CAP_UNKNOWN, nullptr, 0, p->cb_arg.load());
}

void usb_ll_cancel_all(usb_ll_priv_t *p)
{
    for (int i = 0; i < USB_LL_XFER_CNT; i++) {
        if (!p->bufs[i] || !p->bufs[i]->submitted.load())
            continue;
        const int r = libusb_cancel_transfer(p->xfers[i]);
        VZ_LOGT("[%s]trans[%d] cancel: status=%d\n", i, r);
    }
}

bool usb_ll_cap_start(vezor_ll_dev_t *ll, uint32_t arg, vezor_ll_cap_evt_f cb, void *cb_arg)
{
    usb_ll_priv_t *p = ll ? static_cast<usb_ll_priv_t *>(ll->priv) : nullptr;
    VZ_LOGT("[%s]Enter: stop status = %d\n", p ? (int)p->stop.load() : -1);
    usb_ll_locked lock(ll);
    if (!(p = lock.priv()))
        return false;
    p->stop = 0;
    if (libusb_clear_halt(p->handle, p->ep_in) < 0)
        VZ_LOGE("[%s] Clear halt failed on EP: %0x!\r\n", p->ep_in);
    p->cb_arg = cb_arg;
    p->cb = cb;
    for (int i = 0; i < USB_LL_XFER_CNT; i++) {
        usb_ll_xfer_buf_t *b = p->bufs[i];
        if (b->submitted.load()) // still out from an earlier capture: it carries on
            continue;
        libusb_fill_bulk_transfer(p->xfers[i], p->handle, p->ep_in, b->data, (int)b->capacity,
                                  on_usb_trans_event, b, USB_LL_BULK_TIMEOUT_MS);
        libusb_transfer_set_stream_id(p->xfers[i], (uint32_t)i);
        if (libusb_submit_transfer(p->xfers[i]) == 0) {
            b->submitted = 1;
            VZ_LOGT("[%s]trans[%d] issue: txlen=%d\n", i, (int)b->capacity);
        } else {
            VZ_LOGE("[%s]trans[%d] issue failed\n", i);
        }
    }
    uint8_t a[4];
    vz_wr_u32le(a, arg);
    if (usb_ll_exe_cmd(ll, true, k_cmd_reg, k_cap_start, a, sizeof a, USB_LL_CTRL_TIMEOUT_MS) &&
        usb_ll_check_last_cmd(ll, k_cmd_reg, k_cap_start))
        return true;
    VZ_LOGW("[%s]vezor_ll_cap_start failed\n");
    p->stop = 1;
    usb_ll_cancel_all(p);
    return false;
}

bool usb_ll_cap_stop(vezor_ll_dev_t *ll)
{
    usb_ll_priv_t *p = ll ? static_cast<usb_ll_priv_t *>(ll->priv) : nullptr;
    VZ_LOGT("[%s]Enter: stop status = %d\n", p ? (int)p->stop.load() : -1);
    usb_ll_locked lock(ll);
    if (!(p = lock.priv()))
        return false;
    p->stop = 1;
    usb_ll_cancel_all(p);
    uint8_t b = k_cmd_reg;
    return usb_ll_exe_cmd(ll, true, k_cmd_reg, k_cap_stop, &b, 1, USB_LL_CTRL_TIMEOUT_MS) &&
           usb_ll_check_last_cmd(ll, k_cmd_reg, k_cap_stop);
}

void usb_ll_cap_abort(vezor_ll_dev_t *ll)
{
    usb_ll_priv_t *p = ll ? static_cast<usb_ll_priv_t *>(ll->priv) : nullptr;
    if (p)
        p->stop = 1;
}

int usb_ll_tx_data(vezor_ll_dev_t *ll, const void *data, uint32_t len)
{
    usb_ll_locked lock(ll);
    usb_ll_priv_t *p = lock.priv();
    if (!p)
        return LIBUSB_ERROR_NO_DEVICE;
    if (len > INT_MAX || (len && !data)) {
        VZ_LOGE("[%s]bad data block: len=%u\n", len);
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // The transfer owns a copy of the block: a transfer given up after the
    // bound may complete after the caller's buffer is gone.
    usb_ll_xfer_ptr t(libusb_alloc_transfer(0));
    usb_ll_buf_ptr buf(static_cast<unsigned char *>(malloc(len ? len : 1)));
    usb_ll_waiter *w = t ? usb_ll_wait_attach(p, t.get()) : nullptr;
    if (!t || !buf || !w) {
        VZ_LOGE("[%s]no memory\n");
        usb_ll_wait_detach(w);
        return 0;
    }
    if (len)
        memcpy(buf.get(), data, len);
    // From here the transfer frees the buffer with itself.
    libusb_fill_bulk_transfer(t.get(), p->handle, p->ep_out, buf.release(), (int)len, t->callback,
                              w, USB_LL_BULK_TIMEOUT_MS);
    t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    int r = libusb_submit_transfer(t.get());
    if (r < 0) {
        VZ_LOGE("[%s]trans[%d] issue failed\n", 0);
        usb_ll_wait_detach(w);
        return r;
    }
    VZ_LOGT("[%s]trans[%d] issue: txlen=%d\n", 0, (int)len);
    // The transfer's own time-out ends it while the event thread runs; the
    // bound covers an event thread that is gone.
    bool gave_up, at_bound;
    const int bound = (int)USB_LL_BULK_TIMEOUT_MS + usb_ll_wait_ms();
    r = usb_ll_wait(w, t.get(), bound, &gave_up, &at_bound);
    if (gave_up)
        t.release(); // its completion frees it
    if (at_bound)
        VZ_LOGE("[%s]bulk out not completed in %d ms\n", bound);
    return r;
}
