/*
 * The USB transport (usb_ll_ops): the camera's class control protocol on
 * endpoint 0, the bulk IN capture stream and bulk OUT data, through
 * libusb-1.0. Only the vz_usb*.cpp files (and the USB tests) include this
 * header; nothing else in the library sees libusb.
 */
#ifndef VZ_USB_H
#define VZ_USB_H

#include <libusb.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/vz_owned.h"
#include "ll/vz_ll.h"

/* The camera's USB ids: the defaults below, unless vz_usb_set_ids changed
 * them (the tests' emulated camera has ids of its own). */
#define VZ_USB_VID_DEFAULT 0x3e6a
#define VZ_USB_PID_DEFAULT 0x0510

void vz_usb_set_ids(uint16_t vid, uint16_t pid);
void vz_usb_get_ids(uint16_t *vid, uint16_t *pid);

#define USB_LL_XFER_CNT 16
#define USB_LL_XFER_SIZE 153600
#define USB_LL_CTRL_TIMEOUT_MS 1000u /* every command the transport sends itself */
#define USB_LL_BULK_TIMEOUT_MS 8500u /* bulk IN and bulk OUT transfers */
#define USB_LL_WAIT_MS 2000          /* longest wait for a control transfer or busy status */
#define USB_LL_POLL_MS 10            /* done-flag poll interval */

/* One bulk IN buffer; the user data of its transfer. */
typedef struct {
    vezor_ll_dev_t *dev;              /* owner */
    std::atomic<uint8_t> submitted;   /* set while its transfer is submitted */
    uint32_t capacity;                /* USB_LL_XFER_SIZE */
    uint8_t data[USB_LL_XFER_SIZE];
} usb_ll_xfer_buf_t;

/* The transport private block of one open device (vezor_ll_dev_t.priv). */
typedef struct {
    libusb_context *ctx;
    libusb_device_handle *handle;
    libusb_transfer *xfers[USB_LL_XFER_CNT];
    usb_ll_xfer_buf_t *bufs[USB_LL_XFER_CNT];
    std::atomic<uint8_t> stop;                  /* set: no bulk IN resubmission */
    std::atomic<vezor_ll_cap_evt_f> cb;         /* capture callback and its argument */
    std::atomic<void *> cb_arg;
    uint8_t ep_in, ep_out, iface;
    pthread_t evt_thread;
    bool evt_started;
    int exit_flag;                 /* libusb's completion flag: access with __atomic builtins */
    std::atomic<uint8_t> evt_dead; /* the event thread left its loop on an error */
    std::atomic<int> abandoned;    /* given-up transfers libusb still owns */
    pthread_mutex_t mutex;         /* serialises command sequences */
} usb_ll_priv_t;

extern std::atomic<int> g_usb_ll_log_level;

/*
 * The transport's named functions have C linkage and are exported, like the
 * rest of the library's named interface; the helpers around them stay
 * internal. The operations table (usb_ll_ops) is the way the core calls them.
 */
extern "C" {

/* ---- vz_usb_cmd.cpp ---- */
/* One control transfer: 1 when the whole length went through, else 0. */
VZ_API int usb_ll_exe_cmd(vezor_ll_dev_t *ll, bool h2d, uint8_t code, uint16_t value, void *data,
                          uint32_t len, uint32_t timeout_ms);
/* Reads the status block after a command: 1 done, 0 failed. */
VZ_API int usb_ll_check_last_cmd(vezor_ll_dev_t *ll, uint8_t code, uint16_t value);
VZ_API bool usb_ll_param_set(vezor_ll_dev_t *ll, const vezor_ll_param_item_t *items, int cnt);
VZ_API bool usb_ll_param_get(vezor_ll_dev_t *ll, vezor_ll_param_item_t *items, int cnt);
VZ_API bool usb_ll_reg_write(vezor_ll_dev_t *ll, uint8_t target, uint32_t base,
                             const uint32_t *vals, uint16_t cnt);
VZ_API bool usb_ll_reg_read(vezor_ll_dev_t *ll, uint8_t target, uint32_t base, uint32_t *vals,
                            uint16_t cnt);

/* ---- vz_usb_stream.cpp ---- */
VZ_API bool usb_ll_cap_start(vezor_ll_dev_t *ll, uint32_t arg, vezor_ll_cap_evt_f cb,
                             void *cb_arg);
VZ_API bool usb_ll_cap_stop(vezor_ll_dev_t *ll);
VZ_API int usb_ll_tx_data(vezor_ll_dev_t *ll, const void *data, uint32_t len);
/* The completion of every bulk IN transfer, on the event thread. */
VZ_API void LIBUSB_CALL on_usb_trans_event(libusb_transfer *t);

/* ---- vz_usb_dev.cpp ---- */
/* Opens the device the record names: the record, or null. */
VZ_API vezor_ll_dev_t *usb_ll_dev_open(vezor_ll_dev_t *ll);
VZ_API void usb_ll_dev_close(vezor_ll_dev_t *ll);
VZ_API int usb_ll_dev_list(vezor_ll_dev_t *entries, int max);
VZ_API bool usb_ll_dev_reset(vezor_ll_dev_t *ll, uint8_t target);

} /* extern "C" */

/* ---- vz_usb_cmd.cpp ---- */
/* Takes the device mutex after checking that the device is open and its
 * event thread runs; false (mutex not held) otherwise. */
bool usb_ll_lock(vezor_ll_dev_t *ll, usb_ll_priv_t **out);
/* usb_ll_lock for a scope: the device mutex is released on every exit. */
class usb_ll_locked {
public:
    explicit usb_ll_locked(vezor_ll_dev_t *ll)
    {
        if (!usb_ll_lock(ll, &p_))
            p_ = nullptr;
    }
    ~usb_ll_locked()
    {
        if (p_)
            pthread_mutex_unlock(&p_->mutex);
    }
    usb_ll_locked(const usb_ll_locked &) = delete;
    usb_ll_locked &operator=(const usb_ll_locked &) = delete;
    /* The private block, or null when the device was not open. */
    usb_ll_priv_t *priv() const { return p_; }

private:
    usb_ll_priv_t *p_ = nullptr;
};
/* A transfer or a buffer the calling function owns until it hands it on. */
struct usb_ll_xfer_free {
    void operator()(libusb_transfer *t) const { libusb_free_transfer(t); }
};
using usb_ll_xfer_ptr = std::unique_ptr<libusb_transfer, usb_ll_xfer_free>;
using usb_ll_buf_ptr = vz_owned<unsigned char>;
/* Waiting for one transfer (control or bulk OUT) from a caller thread. */
struct usb_ll_waiter;
/* Sets the transfer's completion and user data; null when out of memory. */
usb_ll_waiter *usb_ll_wait_attach(usb_ll_priv_t *p, libusb_transfer *t);
/* Undoes usb_ll_wait_attach after a failed submission. */
void usb_ll_wait_detach(usb_ll_waiter *w);
/* Polls for the completion for at most wait_ms (less when the event thread
 * has died). Completed: its result, and the caller reads and frees the
 * transfer. Not completed within the bound: the transfer is cancelled,
 * *at_bound is set and the result is LIBUSB_ERROR_TIMEOUT; when the
 * completion of that cancel has not run yet the transfer is left to it,
 * which frees it (*gave_up set), else the caller frees it as usual. */
int usb_ll_wait(usb_ll_waiter *w, libusb_transfer *t, int wait_ms, bool *gave_up, bool *at_bound);
/* The bound of a control wait and of a busy status (USB_LL_WAIT_MS). */
int usb_ll_wait_ms(void);

/* Test seams; only the test tree calls them. The control bound: tests that
 * do not test it raise it, so that a loaded machine's slow hand-offs are not
 * taken for a silent camera (0 restores USB_LL_WAIT_MS). The slow cancel:
 * a cancel at the bound returns only once its completion has run (or a
 * limit only a hang reaches has passed), the worst timing of the give-up. */
void usb_ll_set_wait_ms_for_test(int ms);
void usb_ll_set_slow_cancel_for_test(bool on);
/* A finished transfer's result: the actual length, or a LIBUSB_ERROR code. */
int usb_ll_xfer_result(const libusb_transfer *t);

bool usb_ll_exe_cmd_slot(vezor_ll_dev_t *ll, uint8_t write_only, uint8_t code, uint16_t value,
                         void *data, uint32_t len, uint32_t timeout_ms);

/* ---- vz_usb_stream.cpp ---- */
void usb_ll_cap_abort(vezor_ll_dev_t *ll);
/* Cancels every submitted bulk IN transfer (device mutex held). */
void usb_ll_cancel_all(usb_ll_priv_t *p);

#endif
