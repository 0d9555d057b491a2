// umockdev glue of the emulated camera: fake sysfs/udev entries, the usbfs
// ioctl handler, the bulk IN pacer and fault injection. See emucam_usb.h.
//
// Two umockdev pitfalls shape this file:
// - the device node is a regular file, so poll() on it always reports
//   POLLOUT and libusb's event loop would spin; the node is replaced by a
//   FIFO that is kept full (not writable) while nothing can be reaped and
//   drained when a URB is due;
// - without the scatter-gather capability libusb splits bulk transfers into
//   16 KiB URBs, each a socket round trip; the capability is reported, so a
//   transfer is one URB.
#include "emucam_usb.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <umockdev.h>

namespace emucam {

namespace {

// Seconds on the steady clock as a double. The pacer's deadlines, wait_until's timeout and the
// camera's stream calls all take this value as 'now', so all three share one time base.
double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Two uppercase hex digits per byte with no separators, e.g. {0x12, 0x01} gives "1201". The node
// contents and the H: descriptors line of the device record use this form.
std::string hex(const std::vector<uint8_t> &b)
{
    std::string s;
    char t[3];
    for (uint8_t c : b) {
        snprintf(t, sizeof t, "%02X", c);
        s += t;
    }
    return s;
}

// Prints to stderr and aborts. Used where the testbed cannot be built, so the test stops before it
// runs without its device.
[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "emucam: %s\n", what.c_str());
    abort();
}

} // namespace

// A submitted usbfs URB that the emulator keeps until the client reaps it. It holds a reference to
// the resolved URB and to its buffer. Both are released when it is reaped, when its client
// vanishes or when the camera is destroyed. Status and length written through k() and bytes
// written through data() reach client memory on reap.
struct UsbCamera::Urb {
    UMockdevIoctlData *urb = nullptr; // the client's struct usbdevfs_urb
    UMockdevIoctlData *buf = nullptr; // its buffer
    void *client = nullptr;
    // Set once the pacer has taken this URB's fault and computed 'ready', so both are decided only
    // once per URB. 'fault' means something only while has_fault is set.
    bool in_scheduled = false; // bulk IN: has a completion time
    double ready = 0;
    bool has_fault = false;
    Fault fault{Ep::BulkIn, Act::Stall};
    usbdevfs_urb *k() const { return reinterpret_cast<usbdevfs_urb *>(urb->data); }
    uint8_t *data() const { return buf->data; }
};

// ------------------------------------------------------------------------
// Testbed

bool UsbTestbed::preload_active()
{
    // A substring test on LD_PRELOAD only, so any preload list that names the umockdev library
    // passes.
    const char *p = getenv("LD_PRELOAD");
    return p && strstr(p, "libumockdev-preload");
}

UsbTestbed::UsbTestbed()
{
    // The fake /sys and /dev of the testbed reach this process only through the preload library,
    // so running without it aborts here.
    if (!preload_active())
        die("not running under the umockdev preload library (run the test through ctest, "
            "or as: umockdev-wrapper <test binary>)");
    tb_ = umockdev_testbed_new();
}

UsbTestbed::~UsbTestbed()
{
    // The testbed first: its finalizer joins the worker thread that runs the
    // cameras' request handlers, so none is still inside a camera freed below.
    g_object_unref(tb_);
    // Destroying each UsbCamera stops and joins its pacer thread and frees the URBs it still
    // holds.
    cams_.clear();
}

// A null camera is replaced by a plain Camera. Attach errors abort. The returned reference stays
// valid as cams_ grows, because the vector stores unique_ptrs.
UsbCamera &UsbTestbed::add(const DeviceSpec &spec, std::unique_ptr<Camera> cam)
{
    if (!cam)
        cam = std::make_unique<Camera>();
    std::unique_ptr<UsbCamera> c(new UsbCamera(this, spec, std::move(cam)));
    std::string err;
    if (!c->attach(&err))
        die(err);
    cams_.push_back(std::move(c));
    return *cams_.back();
}

// Builds umockdev record text. P is the sysfs path, N is the device node with the descriptor bytes
// as its contents, E lines are udev properties, A lines are sysfs attributes whose values end in
// an escaped newline, and H holds the descriptors as hex.
static std::string record_text(const std::string &syspath, uint16_t vid, uint16_t pid,
                               uint8_t bus, uint8_t addr, unsigned speed, const std::string &mfr,
                               const std::string &prod, const std::string &desc_hex, int n_if)
{
    char node[32], buf[2048];
    snprintf(node, sizeof node, "bus/usb/%03u/%03u", bus, addr);
    // The minor number is derived from bus and address: bus 1, addr 1 gives 0, and bus 2, addr 3
    // gives 128 + 2 = 130.
    const unsigned minor = (bus - 1u) * 128u + addr - 1u;
    snprintf(buf, sizeof buf,
             "P: %s\n"
             "N: %s=%s\n"
             "E: DEVNAME=/dev/%s\n"
             "E: DEVTYPE=usb_device\n"
             "E: DRIVER=usb\n"
             "E: SUBSYSTEM=usb\n"
             "E: BUSNUM=%03u\n"
             "E: DEVNUM=%03u\n"
             "E: MAJOR=189\n"
             "E: MINOR=%u\n"
             "E: PRODUCT=%x/%x/100\n"
             "A: busnum=%u\\n\n"
             "A: devnum=%u\\n\n"
             "A: dev=189:%u\\n\n"
             "A: idVendor=%04x\\n\n"
             "A: idProduct=%04x\\n\n"
             "A: bcdDevice=0100\\n\n"
             "A: bDeviceClass=ff\\n\n"
             "A: bNumConfigurations=1\\n\n"
             "A: bConfigurationValue=1\\n\n"
             "A: bNumInterfaces= %d\\n\n"
             "A: bMaxPacketSize0=64\\n\n"
             "A: speed=%u\\n\n"
             "A: manufacturer=%s\\n\n"
             "A: product=%s\\n\n"
             "H: descriptors=%s\n",
             syspath.c_str(), node, desc_hex.c_str(), node, bus, addr, minor, vid, pid, bus, addr,
             minor, vid, pid, n_if, speed, mfr.c_str(), prod.c_str(), desc_hex.c_str());
    return buf;
}

// The device is named "<bus>-<port>" under a fixed PCI parent, e.g. bus 1, port 4 gives
// ".../usb1/1-4". The address is not part of the path.
static std::string sys_path(uint8_t bus, uint8_t port)
{
    char p[128];
    snprintf(p, sizeof p, "/sys/devices/pci0000:00/0000:00:14.0/usb%u/%u-%u", bus, bus, port);
    return p;
}

// Unlike add(), this only writes the sysfs/udev record; no ioctl handler is attached to its node
// and no Camera answers it.
void UsbTestbed::add_other(uint16_t vid, uint16_t pid, uint8_t bus, uint8_t port, uint8_t addr)
{
    // A mass-storage-like device: one interface, bulk IN and OUT.
    const std::vector<uint8_t> d = {
        0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, (uint8_t)vid, (uint8_t)(vid >> 8),
        (uint8_t)pid, (uint8_t)(pid >> 8), 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
        0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0xfa,
        0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,
        0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,
        0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00};
    std::string path = sys_path(bus, port).substr(4); // record paths omit /sys
    // Reported as a 480 Mbit/s device with one interface and fixed "Other" strings.
    std::string t = record_text(path, vid, pid, bus, addr, 480, "Other", "Other", hex(d), 1);
    GError *err = nullptr;
    if (!umockdev_testbed_add_from_string(tb_, t.c_str(), &err))
        die(std::string("add_from_string: ") + (err ? err->message : "?"));
}

// ------------------------------------------------------------------------
// Device

UsbCamera::UsbCamera(UsbTestbed *tb, const DeviceSpec &spec, std::unique_ptr<Camera> cam)
    : tb_(tb), spec_(spec), cam_(std::move(cam))
{
    // Only the paths are computed here; nothing is registered in the testbed until attach().
    syspath_ = sys_path(spec.bus, spec.port);
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", spec.bus, spec.addr);
    devnode_ = node;
}

// Returns the device descriptor (the first 18 bytes) followed by the configuration and its
// interfaces. GET_DESCRIPTOR in control_locked slices this vector at byte 18. Endpoint max packet
// size is 512 when speed_mbps is at least 480 and 64 otherwise, stored little-endian. The
// interface with endpoints 0x81 and 0x02, which submit_locked serves, is always present.
// same_dir_iface_first puts another interface before it, which makes its number 1.
std::vector<uint8_t> UsbCamera::descriptors() const
{
    const uint16_t mps = spec_.speed_mbps >= 480 ? 512 : 64;
    const uint8_t lo = (uint8_t)mps, hi = (uint8_t)(mps >> 8);
    std::vector<uint8_t> d = {0x12, 0x01, 0x00, 0x02, 0xff, 0x00, 0x00, 0x40,
                              (uint8_t)spec_.vid, (uint8_t)(spec_.vid >> 8),
                              (uint8_t)spec_.pid, (uint8_t)(spec_.pid >> 8),
                              0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
    std::vector<uint8_t> ifs;
    uint8_t n_if = 0;
    if (spec_.same_dir_iface_first) {
        const uint8_t a[] = {0x09, 0x04, n_if, 0x00, 0x02, 0xff, 0x00, 0x00, 0x00,
                             0x07, 0x05, 0x83, 0x02, lo, hi, 0x00,
                             0x07, 0x05, 0x84, 0x02, lo, hi, 0x00};
        ifs.insert(ifs.end(), a, a + sizeof a);
        n_if++;
    }
    const uint8_t c[] = {0x09, 0x04, n_if, 0x00, 0x02, 0xff, 0x00, 0x00, 0x00,
                         0x07, 0x05, 0x81, 0x02, lo, hi, 0x00,
                         0x07, 0x05, 0x02, 0x02, lo, hi, 0x00};
    ifs.insert(ifs.end(), c, c + sizeof c);
    n_if++;
    // 9 bytes of configuration header plus 23 bytes per interface (9 + 7 + 7): one interface gives
    // 32, two give 55.
    const uint16_t total = (uint16_t)(9 + ifs.size());
    const uint8_t cfg[] = {0x09, 0x02, (uint8_t)total, (uint8_t)(total >> 8), n_if, 0x01, 0x00,
                           0x80, 0xfa};
    d.insert(d.end(), cfg, cfg + sizeof cfg);
    d.insert(d.end(), ifs.begin(), ifs.end());
    return d;
}

// Steps in order: add the record, attach the ioctl handler to the node, replace the node by a
// FIFO, put the FIFO into the not-reapable state, then start the pacer. On failure it returns
// false with a message, and add() aborts.
bool UsbCamera::attach(std::string *err)
{
    const std::vector<uint8_t> d = descriptors();
    // Must agree with the interface count in descriptors(); ioctl_locked bounds interface numbers
    // with the same test.
    const int n_if = spec_.same_dir_iface_first ? 2 : 1;
    std::string t = record_text(syspath_.substr(4), spec_.vid, spec_.pid, spec_.bus, spec_.addr,
                                spec_.speed_mbps, spec_.manufacturer, spec_.product, hex(d), n_if);
    GError *e = nullptr;
    UMockdevTestbed *tb = tb_->raw();
    if (!umockdev_testbed_add_from_string(tb, t.c_str(), &e)) {
        *err = std::string("add_from_string: ") + (e ? e->message : "?");
        return false;
    }
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(on_vanished), this);
    if (!umockdev_testbed_attach_ioctl(tb, devnode_.c_str(), handler_, &e)) {
        *err = std::string("attach_ioctl: ") + (e ? e->message : "?");
        return false;
    }
    // Replace the regular-file node by a FIFO whose writability says "a URB
    // can be reaped".
    char *root = umockdev_testbed_get_root_dir(tb);
    std::string node = std::string(root) + devnode_;
    g_free(root);
    unlink(node.c_str());
    if (mkfifo(node.c_str(), 0666) < 0) {
        *err = "mkfifo " + node;
        return false;
    }
    // Opening read-write means the open does not wait for a peer, and one descriptor can both fill
    // and drain the FIFO. Non-blocking means the fill and drain loops stop on full or empty
    // instead of hanging.
    fifo_fd_ = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo_fd_ < 0) {
        *err = "open fifo " + node;
        return false;
    }
    {
        std::lock_guard<std::mutex> g(m_);
        // fifo_signal reads and writes fifo_signalled_, which the worker and pacer threads use
        // under m_.
        fifo_signal(false);
    }
    // Started last, once the FIFO and the handler exist.
    pacer_ = std::thread([this] { pacer(); });
    return true;
}

// quit_ is set and notified under the lock so a waiting pacer wakes at once. The URB lists are
// freed only after the join, because the pacer walks them. URBs never completed are freed without
// being completed.
UsbCamera::~UsbCamera()
{
    {
        std::lock_guard<std::mutex> g(m_);
        quit_ = true;
        cv_.notify_all();
    }
    if (pacer_.joinable())
        pacer_.join();
    for (auto *q : {&pending_in_, &held_, &done_})
        for (Urb *u : *q) {
            g_object_unref(u->buf);
            g_object_unref(u->urb);
            delete u;
        }
    if (handler_)
        g_object_unref(handler_);
    if (fifo_fd_ >= 0)
        close(fifo_fd_);
}

// Writable FIFO <=> something to reap.
void UsbCamera::fifo_signal(bool reapable)
{
    // Does nothing when the state is unchanged, so repeated calls cost nothing.
    if (fifo_fd_ < 0 || reapable == fifo_signalled_)
        return;
    // The buffer's contents never matter; it only moves bytes into or out of the pipe.
    static char junk[65536];
    if (reapable) {
        // Draining the FIFO makes it writable, so poll() reports POLLOUT and the client reaps.
        // Filling it until write() fails makes it unwritable, so the client's event loop sleeps.
        while (read(fifo_fd_, junk, sizeof junk) > 0) {
        }
    } else {
        while (write(fifo_fd_, junk, sizeof junk) > 0) {
        }
    }
    fifo_signalled_ = reapable;
}

// Queued faults are matched in insertion order by take_fault.
void UsbCamera::inject(const Fault &f)
{
    std::lock_guard<std::mutex> g(m_);
    faults_.push_back(f);
}

void UsbCamera::clear_faults()
{
    std::lock_guard<std::mutex> g(m_);
    faults_.clear();
}

// Returns a copy of the first fault whose endpoint matches and whose request is 0 (any) or equal
// to 'request'. The copy keeps the count it had before the decrement. A positive count is used up,
// e.g. count 2 matches twice and is then erased. A count of 0 or less never runs out. Callers hold
// m_.
bool UsbCamera::take_fault(Ep ep, uint8_t request, Fault *out)
{
    for (size_t i = 0; i < faults_.size(); i++) {
        Fault &f = faults_[i];
        if (f.ep != ep || (f.request && f.request != request))
            continue;
        *out = f;
        if (f.count > 0 && --f.count == 0)
            faults_.erase(faults_.begin() + (ptrdiff_t)i);
        return true;
    }
    return false;
}

// Every pending bulk IN and held URB completes with -ESHUTDOWN and no data, after the URBs already
// in done_. The FIFO signals while anything is left to reap. From then on ioctl_locked answers
// ENODEV to everything except reap and discard.
void UsbCamera::drop_locked()
{
    gone_ = true;
    for (auto *q : {&pending_in_, &held_}) {
        for (Urb *u : *q) {
            u->k()->status = -ESHUTDOWN;
            u->k()->actual_length = 0;
            done_.push_back(u);
        }
        q->clear();
    }
    st_.bulk_in_pending = 0;
    fifo_signal(!done_.empty());
}

// Unlike UsbTestbed::remove, this marks the camera gone and completes its URBs, but the device
// record stays in the testbed. The uevent is sent after the lock is released.
void UsbCamera::unplug()
{
    {
        std::lock_guard<std::mutex> g(m_);
        drop_locked();
        cv_.notify_all();
    }
    umockdev_testbed_uevent(tb_->raw(), syspath_.c_str(), "remove");
}

bool UsbCamera::gone()
{
    std::lock_guard<std::mutex> g(m_);
    return gone_;
}

// on_ioctl reads this flag under the same lock after each request.
void UsbCamera::drop_on_reset(bool on)
{
    std::lock_guard<std::mutex> g(m_);
    spec_.drop_on_reset = on;
}

// Sends the uevent and removes the record only. gone_ and the queued URBs are left as they are.
void UsbTestbed::remove(UsbCamera &cam)
{
    umockdev_testbed_uevent(tb_, cam.syspath_.c_str(), "remove");
    umockdev_testbed_remove_device(tb_, cam.syspath_.c_str());
}

void UsbCamera::record_bulk_in(bool on)
{
    std::lock_guard<std::mutex> g(m_);
    record_in_ = on;
}

std::vector<uint8_t> UsbCamera::bulk_in_log()
{
    std::lock_guard<std::mutex> g(m_);
    return in_log_;
}

UsbStats UsbCamera::stats()
{
    std::lock_guard<std::mutex> g(m_);
    return st_;
}

// pred runs under m_, so it sees the camera between two USB requests. It is checked before the
// deadline, so it runs at least once even with secs 0. After that it is polled every 2 ms.
bool UsbCamera::wait_until(const std::function<bool(Camera &)> &pred, double secs)
{
    const double end = now_s() + secs;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (pred(*cam_))
                return true;
        }
        if (now_s() > end)
            return false;
        usleep(2000);
    }
}

// ------------------------------------------------------------------------
// usbfs requests (umockdev worker thread)

int UsbCamera::on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self_)
{
    // Runs on the umockdev worker thread, one client request at a time.
    auto *self = static_cast<UsbCamera *>(self_);
    const unsigned long req = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    const gsize size = _IOC_SIZE(req);
    UMockdevIoctlData *data = nullptr;
    GError *err = nullptr;
    // Requests whose ioctl number encodes a size get that many bytes resolved from the argument. A
    // resolve failure completes the request with EFAULT. Size-less requests leave data null.
    if (size) {
        data = umockdev_ioctl_data_resolve(arg, 0, size, &err);
        if (!data) {
            g_clear_error(&err);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
    }
    int eno = 0;
    long res;
    bool usb_reset = false;
    {
        std::lock_guard<std::mutex> g(self->m_);
        if (req == USBDEVFS_SUBMITURB) {
            // submit_locked owns the reference from here: it keeps it in the Urb or releases it on
            // error.
            res = self->submit_locked(data, client, &eno);
            data = nullptr; // kept by the URB, or released
        } else if (req == USBDEVFS_DISCARDURB) {
            res = self->ioctl_locked(req, arg, client, &eno);
        } else {
            res = self->ioctl_locked(req, data, client, &eno);
        }
        // control_locked sets reset_seen_ when the camera reports its USB reset command. The flag
        // is cleared per request, so it applies to this request only.
        usb_reset = self->reset_seen_;
        self->reset_seen_ = false;
        // The reset command itself still completes; the camera is gone after it.
        if (usb_reset && self->spec_.drop_on_reset)
            self->drop_locked();
        // Notified under the lock: once the request completes, the client may
        // destroy this camera, and the destructor takes the same lock first.
        self->cv_.notify_all();
    }
    if (data)
        g_object_unref(data);
    // Nothing of the camera is touched after the completion for the same reason.
    const unsigned new_speed = usb_reset ? self->spec_.speed_after_reset : 0;
    UMockdevTestbed *tb = self->tb_->raw();
    const std::string syspath = self->syspath_;
    // A zero speed_after_reset leaves the attribute alone. The attribute is written before
    // completion, so a client that re-reads it after the reset request returns sees the new speed.
    if (new_speed)
        umockdev_testbed_set_attribute_int(tb, syspath.c_str(), "speed", (int)new_speed);
    // res is -1 with eno as the errno on failure, otherwise 0.
    umockdev_ioctl_client_complete(client, res, eno);
    return TRUE;
}

void UsbCamera::on_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self_)
{
    // A client that closed or died loses all its URBs, freed without completion. open_clients is
    // counted on GET_CAPABILITIES, so the decrement stops at zero.
    auto *self = static_cast<UsbCamera *>(self_);
    std::lock_guard<std::mutex> g(self->m_);
    if (self->st_.open_clients)
        self->st_.open_clients--;
    for (auto *q : {&self->pending_in_, &self->held_, &self->done_}) {
        auto keep = std::remove_if(q->begin(), q->end(), [&](Urb *u) {
            if (u->client != client)
                return false;
            g_object_unref(u->buf);
            g_object_unref(u->urb);
            delete u;
            return true;
        });
        q->erase(keep, q->end());
    }
    self->st_.bulk_in_pending = (unsigned)self->pending_in_.size();
    self->fifo_signal(!self->done_.empty());
}

long UsbCamera::ioctl_locked(unsigned long req, void *arg_data, void *client, int *eno)
{
    auto *data = static_cast<UMockdevIoctlData *>(arg_data);
    (void)client;
    // After a drop, reap and discard still work, so a client can collect the -ESHUTDOWN URBs and
    // cancel the rest.
    if (gone_ && req != USBDEVFS_REAPURB && req != USBDEVFS_REAPURBNDELAY &&
        req != USBDEVFS_DISCARDURB)
        return *eno = ENODEV, -1;
    const unsigned n_if = spec_.same_dir_iface_first ? 2 : 1;
    switch (req) {
    case USBDEVFS_GET_CAPABILITIES:
        // The capabilities query counts as a client opening the device, balanced by on_vanished.
        st_.open_clients++;
        *(uint32_t *)data->data = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                  USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                  USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
                                  USBDEVFS_CAP_BULK_SCATTER_GATHER;
        return 0;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
        // Interface numbers from 0 to n_if - 1 are accepted, e.g. with one interface only 0 is.
        if (*(unsigned *)data->data >= n_if)
            return *eno = ENOENT, -1;
        return 0;
    case USBDEVFS_DISCONNECT_CLAIM:
        if (((usbdevfs_disconnect_claim *)data->data)->interface >= n_if)
            return *eno = EINVAL, -1;
        return 0;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        return *eno = ENODATA, -1; // no kernel driver bound
    case USBDEVFS_CLEAR_HALT:
        // Only counted: stalls here are per URB, so there is no halt state to clear.
        st_.clear_halts++;
        return 0;
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    // Accepted and ignored. Dropping on reset follows the camera's reset command, sent as a
    // control request, not these ioctls.
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
        return 0;
    case USBDEVFS_DISCARDURB: {
        // an _IO request: the argument itself is the client's URB pointer
        const gulong addr = *(gulong *)data->data;
        // Only URBs still owned by the device can be discarded. One is completed with -ENOENT,
        // counted, and the FIFO is signalled so the client reaps it.
        for (auto *q : {&pending_in_, &held_}) {
            for (auto it = q->begin(); it != q->end(); ++it) {
                Urb *u = *it;
                if (u->urb->client_addr != addr)
                    continue;
                q->erase(it);
                u->k()->status = -ENOENT;
                u->k()->actual_length = 0;
                done_.push_back(u);
                st_.discards++;
                st_.bulk_in_pending = (unsigned)pending_in_.size();
                fifo_signal(true);
                return 0;
            }
        }
        return *eno = EINVAL, -1; // already completed
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        // Both variants return at once. REAPURB does not block here; the FIFO tells the client
        // when to come back. ENODEV replaces EAGAIN once the device is gone and nothing is left.
        if (done_.empty()) {
            fifo_signal(false);
            return *eno = gone_ ? ENODEV : EAGAIN, -1;
        }
        // Completions are reaped oldest first.
        Urb *u = done_.front();
        done_.erase(done_.begin());
        // Writes the client's URB pointer into *arg, syncing the URB and its
        // buffer back into client memory.
        umockdev_ioctl_data_set_ptr(data, 0, u->urb);
        g_object_unref(u->buf);
        g_object_unref(u->urb);
        delete u;
        st_.reaps++;
        // The FIFO stays writable while more URBs wait.
        fifo_signal(!done_.empty());
        return 0;
    }
    default:
        return *eno = ENOTTY, -1;
    }
}

// Three URB kinds are served. Control runs at once. Bulk IN on 0x81 waits for the pacer. Bulk OUT
// on 0x02 goes to the camera at once. Anything else is rejected with EINVAL. The buffer is
// resolved through the URB's buffer field for buffer_length bytes, so replies written into it
// reach the client on reap.
long UsbCamera::submit_locked(void *urb_data, void *client, int *eno)
{
    auto *data = static_cast<UMockdevIoctlData *>(urb_data);
    if (gone_) {
        g_object_unref(data);
        return *eno = ENODEV, -1;
    }
    auto *k = reinterpret_cast<usbdevfs_urb *>(data->data);
    GError *err = nullptr;
    UMockdevIoctlData *buf = umockdev_ioctl_data_resolve(
        data, offsetof(usbdevfs_urb, buffer), (gsize)k->buffer_length, &err);
    if (!buf) {
        g_clear_error(&err);
        g_object_unref(data);
        return *eno = EFAULT, -1;
    }
    Urb *u = new Urb;
    u->urb = data, u->buf = buf, u->client = client;
    st_.submits++;
    // A completion that leaves these alone reports success with zero bytes.
    k->actual_length = 0;
    k->status = 0;
    if (k->type == USBDEVFS_URB_TYPE_CONTROL) {
        // A held control URB completes only when discarded or when the device is dropped.
        if (control_locked(u))
            held_.push_back(u);
        else
            complete_locked(u);
        return 0;
    }
    if (k->type == USBDEVFS_URB_TYPE_BULK && k->endpoint == 0x81) {
        // Not completed here; the pacer decides when and with how many bytes.
        pending_in_.push_back(u);
        st_.bulk_in_pending = (unsigned)pending_in_.size();
        st_.bulk_in_max_pending = std::max(st_.bulk_in_max_pending, st_.bulk_in_pending);
        return 0;
    }
    if (k->type == USBDEVFS_URB_TYPE_BULK && k->endpoint == 0x02) {
        // Bulk OUT faults are matched with request 0, so a fault naming a request never applies
        // here. With Short, both the camera and the client see the shorter length: 512 bytes with
        // arg 100 delivers 412. Stall and Overflow deliver nothing to the camera.
        Fault f{Ep::BulkOut, Act::Stall};
        const bool faulty = take_fault(Ep::BulkOut, 0, &f);
        if (faulty && f.act == Act::Hold) {
            held_.push_back(u);
            return 0;
        }
        if (faulty && f.act == Act::Stall) {
            k->status = -EPIPE;
        } else if (faulty && f.act == Act::Overflow) {
            k->status = -EOVERFLOW;
        } else {
            int n = k->buffer_length;
            if (faulty && f.act == Act::Short)
                n = std::max(0, n - (int)f.arg);
            cam_->bulk_out(u->data(), (size_t)n);
            k->actual_length = n;
        }
        complete_locked(u);
        return 0;
    }
    g_object_unref(buf);
    g_object_unref(data);
    delete u;
    return *eno = EINVAL, -1;
}

// Runs a control URB (setup packet + data). Returns true when the URB is to
// be held (never completed until discarded).
bool UsbCamera::control_locked(Urb *u)
{
    // A usbfs control URB holds the 8-byte setup packet first and the data stage right after it.
    usbdevfs_urb *k = u->k();
    uint8_t *setup = u->data();
    uint8_t *payload = setup + 8;
    const bool in = setup[0] & 0x80;
    const uint8_t type = setup[0] & 0x60, req = setup[1];
    const uint16_t value = (uint16_t)(setup[2] | setup[3] << 8);
    const uint16_t wlen = (uint16_t)(setup[6] | setup[7] << 8);
    // The setup packet and wLength must fit in the buffer: a 16-byte buffer with wLength 10 fails
    // because 10 > 8.
    if (k->buffer_length < 8 || wlen > k->buffer_length - 8) {
        k->status = -EINVAL;
        return false;
    }
    if (type == 0x00) { // standard requests: descriptors
        // Among standard requests only GET_DESCRIPTOR returns data. The others succeed with no
        // data and never reach the camera.
        if (!(in && req == 0x06)) {
            k->actual_length = 0;
            return false;
        }
        std::vector<uint8_t> d;
        const std::vector<uint8_t> all = descriptors();
        const uint8_t idx = (uint8_t)value;
        // The high byte of wValue is the descriptor type and the low byte is the index. Type 3
        // index 0 gives the language list. Indexes 1 to 3 give manufacturer, product and serial,
        // as bytes widened with a zero: "Ab" gives {6, 3, 'A', 0, 'b', 0}. Anything else is empty
        // and stalls.
        switch (value >> 8) {
        case 1:
            d.assign(all.begin(), all.begin() + 18);
            break;
        case 2:
            d.assign(all.begin() + 18, all.end());
            break;
        case 3: {
            const std::string s[] = {"", spec_.manufacturer, spec_.product, "EMU0001"};
            if (idx == 0) {
                d = {4, 3, 0x09, 0x04};
            } else if (idx < 4) {
                d.push_back((uint8_t)(2 + 2 * s[idx].size()));
                d.push_back(3);
                for (char ch : s[idx])
                    d.push_back((uint8_t)ch), d.push_back(0);
            }
            break;
        }
        default:
            break;
        }
        if (d.empty()) {
            k->status = -EPIPE;
            return false;
        }
        // Cut to wLength, so a 9-byte request for the configuration gets only its header.
        k->actual_length = (int)std::min<size_t>(d.size(), wlen);
        memcpy(payload, d.data(), (size_t)k->actual_length);
        return false;
    }

    Fault f{Ep::CtrlIn, Act::Stall};
    // Class requests match faults by direction and bRequest. Hold parks the URB in held_. Stall
    // returns before the camera sees the request, so its state and log stay unchanged.
    const bool faulty = take_fault(in ? Ep::CtrlIn : Ep::CtrlOut, req, &f);
    if (faulty && f.act == Act::Hold)
        return true;
    if (faulty && f.act == Act::Stall) {
        k->status = -EPIPE;
        return false;
    }
    uint32_t actual = 0;
    if (!cam_->control(setup, payload, &actual)) {
        k->status = -EPIPE;
        return false;
    }
    // The reset flag moves from the camera to reset_seen_ so on_ioctl can act on it once this
    // request is done.
    if (cam_->take_usb_reset())
        reset_seen_ = true;
    k->actual_length = (int)actual;
    // Overflow, Short and Garbage apply after the camera has handled the request, so its state
    // changed even though the host sees an error, a short reply (60 bytes with arg 10 gives 50) or
    // pseudo-random bytes taken from the top byte of rng_.
    if (faulty && f.act == Act::Overflow)
        k->status = -EOVERFLOW;
    if (faulty && f.act == Act::Short)
        k->actual_length = std::max(0, k->actual_length - (int)f.arg);
    if (faulty && f.act == Act::Garbage && in)
        for (int i = 0; i < k->actual_length; i++)
            payload[i] = (uint8_t)((rng_ = rng_ * 1664525u + 1013904223u) >> 24);
    return false;
}

// Caller holds m_. The URB becomes reapable in submission-to-completion order.
void UsbCamera::complete_locked(Urb *u)
{
    done_.push_back(u);
    fifo_signal(true);
}

// Completes bulk IN URBs in order as the camera's stream and the link rate
// allow.
void UsbCamera::pacer()
{
    // The pacer holds m_ at all times except while waiting on cv_.
    std::unique_lock<std::mutex> lk(m_);
    while (!quit_) {
        const double now = now_s();
        // At most 100 ms between passes even when nothing notifies.
        double wake = now + 0.1;
        // URBs are served in submission order. Stopping at the first one that is not due or has no
        // data keeps completions in stream order.
        for (size_t i = 0; i < pending_in_.size();) {
            Urb *u = pending_in_[i];
            usbdevfs_urb *k = u->k();
            // The fault and the completion time are decided once, when a URB is first scheduled.
            if (!u->in_scheduled) {
                u->has_fault = take_fault(Ep::BulkIn, 0, &u->fault);
                if (u->has_fault && u->fault.act == Act::Hold) {
                    held_.push_back(u); // this transfer is lost in the device
                    pending_in_.erase(pending_in_.begin() + (ptrdiff_t)i);
                    continue;
                }
                size_t n = (size_t)k->buffer_length;
                if (u->has_fault && (u->fault.act == Act::Garbage) && u->fault.arg)
                    n = std::min<size_t>(n, u->fault.arg);
                // Without a fault, or with Short, the size is limited to the stream bytes ready
                // now. Stall, Overflow and Garbage do not wait for stream data.
                if (!u->has_fault || u->fault.act == Act::Short) {
                    n = std::min(n, cam_->stream_ready(now));
                    if (u->has_fault)
                        n = std::min<size_t>(n, u->fault.arg);
                    // With no data the URB stays unscheduled. A Short fault it took is put back at
                    // the front with count 1, so this URB takes it again next pass. While
                    // streaming, the next pass comes within 1 ms.
                    if (n == 0) {
                        if (u->has_fault) { // keep the fault for when data comes
                            faults_.insert(faults_.begin(), u->fault);
                            faults_.front().count = 1;
                            u->has_fault = false;
                        }
                        if (cam_->streaming())
                            wake = std::min(wake, now + 0.001);
                        break;
                    }
                }
                u->in_scheduled = true;
                // The link is busy until dev_free_, and n / rate seconds are added, so rate is in
                // bytes per second. With rate 1e6, two 16384-byte URBs scheduled at the same
                // moment are due about 16.4 ms and 32.8 ms later. A rate of 0 adds no delay.
                u->ready = std::max(now, dev_free_) + (spec_.rate > 0 ? n / spec_.rate : 0);
                dev_free_ = u->ready;
            }
            // Not due yet: later URBs wait too, even if already scheduled.
            if (u->ready > now) {
                wake = std::min(wake, u->ready);
                break;
            }
            // due: fill it
            int n = 0;
            // Stall and Overflow complete with zero bytes and an error status, consuming no stream
            // bytes.
            if (u->has_fault && u->fault.act == Act::Stall) {
                k->status = -EPIPE;
            } else if (u->has_fault && u->fault.act == Act::Overflow) {
                k->status = -EOVERFLOW;
            } else if (u->has_fault && u->fault.act == Act::Garbage) {
                n = u->fault.arg ? std::min<int>((int)u->fault.arg, k->buffer_length)
                                 : k->buffer_length;
                for (int j = 0; j < n; j++)
                    u->data()[j] = (uint8_t)((rng_ = rng_ * 1664525u + 1013904223u) >> 24);
            } else {
                size_t cap = (size_t)k->buffer_length;
                if (u->has_fault && u->fault.act == Act::Short)
                    cap = std::min<size_t>(cap, u->fault.arg);
                // Takes up to the whole buffer (or the Short cap), not just the n used for timing,
                // since more may be ready by now.
                n = (int)cam_->stream_take(u->data(), cap, now);
            }
            k->actual_length = n;
            st_.bulk_in_bytes += (uint64_t)n;
            // in_log_ holds exactly what the client received, garbage included.
            if (record_in_)
                in_log_.insert(in_log_.end(), u->data(), u->data() + n);
            pending_in_.erase(pending_in_.begin() + (ptrdiff_t)i);
            st_.bulk_in_pending = (unsigned)pending_in_.size();
            // i is not advanced: the erase moved the next URB into slot i.
            complete_locked(u);
        }
        // Measured after the work of this pass. The wait releases m_. on_ioctl, unplug and the
        // destructor notify cv_ to end it early.
        const double dt = wake - now_s();
        if (dt > 0)
            cv_.wait_for(lk, std::chrono::duration<double>(dt));
    }
}

} // namespace emucam
