// The emulated camera's USB side: a umockdev testbed that shows one or more
// cameras in a fake /sys and /dev, and answers the usbfs requests that the
// real libusb makes on their device nodes. The camera's own behaviour is an
// emucam::Camera (emucam_proto.h); this file only moves bytes between
// usbfs requests and that object, paces the bulk IN stream and injects
// transfer faults.
//
// The process must run under the umockdev preload library (LD_PRELOAD), and
// once a testbed exists the whole process sees the fake /sys and /dev: give
// each test that uses it a binary of its own.
//
// What it covers: enumeration through udev and sysfs (ids, bus, port,
// address, speed, descriptors, strings), open, interface claim with kernel
// driver detach, control transfers, 16 whole-transfer bulk IN URBs paced at
// a link rate, bulk OUT, cancellation, clear-halt, libusb's own transfer
// time-outs, a speed change after the USB reset command, and unplugging
// (URBs end with ESHUTDOWN, later requests with ENODEV, udev "remove").
// What it cannot: the POLLERR disconnect path of libusb (the node is a FIFO),
// re-enumeration at a new address by itself after a reset (a camera may drop
// off the bus at the reset command, and the test removes it and adds one at
// the new address: UsbTestbed::remove), bulk transfers split into
// 16 KiB URBs (scatter-gather is always offered), isochronous or interrupt
// endpoints, more than one configuration or alternate setting, and USB
// timing below the emulator's own (each ioctl is a socket round trip).
#ifndef EMUCAM_USB_H
#define EMUCAM_USB_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emucam_proto.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace emucam {

// The emulated camera's own ids (a test id pair of the open pid.codes range),
// so that nothing here matches a real camera's ids.
constexpr uint16_t kEmuVid = 0x1209;
constexpr uint16_t kEmuPid = 0x0007;

struct DeviceSpec {
    uint16_t vid = kEmuVid, pid = kEmuPid;
    uint8_t bus = 1, port = 1, addr = 2;
    unsigned speed_mbps = 480;        // 12 full speed, 480 high speed, 5000 super speed
    unsigned speed_after_reset = 0;   // speed after the USB reset command; 0 keeps it
    bool drop_on_reset = false;       // the USB reset command takes it off the bus, as unplug()
    std::string manufacturer = "Emucam Works";
    std::string product = "EMU-M1-A";
    bool same_dir_iface_first = false; // interface 0 has two IN endpoints; the camera's is 1
    double rate = 200e6;               // bulk IN link rate in bytes per second
};

enum class Ep { CtrlOut, CtrlIn, BulkIn, BulkOut };
enum class Act {
    Stall,    // the transfer ends with a stall (usbfs -EPIPE)
    Hold,     // the transfer never completes: it ends only when the host cancels it
    Short,    // arg bytes fewer than asked (bulk IN: at most arg bytes, arg >= 1)
    Garbage,  // bulk IN: arg (0 = all) pseudo-random bytes instead of stream data;
              // control IN: the answer's bytes are scrambled
    Overflow, // the transfer ends with babble (usbfs -EOVERFLOW)
};
// A fault for the next 'count' transfers on 'ep' (control: with bRequest
// 'request', 0 = any request; count < 0: every one from now on). The
// command of a stalled or held control transfer never reaches the camera.
struct Fault {
    Ep ep;
    Act act;
    uint8_t request = 0;
    uint32_t arg = 0;
    int count = 1;
};

struct UsbStats {
    unsigned submits = 0, reaps = 0, discards = 0, clear_halts = 0;
    unsigned bulk_in_pending = 0, bulk_in_max_pending = 0;
    uint64_t bulk_in_bytes = 0;
    unsigned open_clients = 0;
};

class UsbTestbed;

class UsbCamera {
public:
    ~UsbCamera();
    UsbCamera(const UsbCamera &) = delete;
    UsbCamera &operator=(const UsbCamera &) = delete;

    // Runs f(camera) under the device lock, then wakes the stream pacer
    // (still under the lock: 'wake' goes before 'g').
    template <class F> auto with(F &&f) -> decltype(f(std::declval<Camera &>()))
    {
        struct Wake {
            UsbCamera *c;
            ~Wake() { c->cv_.notify_all(); }
        };
        std::lock_guard<std::mutex> g(m_);
        Wake wake{this};
        return f(*cam_);
    }
    // Polls pred(camera) under the lock until it holds or 'secs' pass.
    bool wait_until(const std::function<bool(Camera &)> &pred, double secs);

    void inject(const Fault &f);
    void clear_faults();
    // Pulls the plug: transfers in flight end with "no device", later
    // requests fail, udev reports the removal.
    void unplug();
    // Off the bus: unplugged, or dropped at the USB reset command.
    bool gone();
    // DeviceSpec::drop_on_reset for a camera already added.
    void drop_on_reset(bool on);
    UsbStats stats();
    // Keeps a copy of every byte that bulk IN transfers carried, in
    // completion order (off by default: long runs would grow it).
    void record_bulk_in(bool on);
    std::vector<uint8_t> bulk_in_log();
    const DeviceSpec &spec() const { return spec_; }
    std::string syspath() const { return syspath_; }

private:
    friend class UsbTestbed;
    struct Urb;
    UsbCamera(UsbTestbed *tb, const DeviceSpec &spec, std::unique_ptr<Camera> cam);
    bool attach(std::string *err);
    static int on_ioctl(UMockdevIoctlBase *h, UMockdevIoctlClient *c, void *self);
    static void on_vanished(UMockdevIoctlBase *h, UMockdevIoctlClient *c, void *self);
    long ioctl_locked(unsigned long req, void *arg_data, void *client, int *eno);
    void drop_locked();
    long submit_locked(void *urb_data, void *client, int *eno);
    bool control_locked(Urb *u);
    bool take_fault(Ep ep, uint8_t request, Fault *out);
    void complete_locked(Urb *u);
    void pacer();
    void fifo_signal(bool reapable);
    std::vector<uint8_t> descriptors() const;

    UsbTestbed *tb_;
    DeviceSpec spec_;
    std::unique_ptr<Camera> cam_;
    std::string syspath_, devnode_;
    UMockdevIoctlBase *handler_ = nullptr;

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Urb *> pending_in_, held_, done_;
    std::vector<Fault> faults_;
    UsbStats st_;
    bool gone_ = false, quit_ = false;
    bool reset_seen_ = false;
    int fifo_fd_ = -1;
    bool fifo_signalled_ = true;
    double dev_free_ = 0;
    uint32_t rng_ = 0x12345678;
    bool record_in_ = false;
    std::vector<uint8_t> in_log_;
    std::thread pacer_;
};

class UsbTestbed {
public:
    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed &) = delete;
    UsbTestbed &operator=(const UsbTestbed &) = delete;

    // Adds a camera; 'cam' null gives a plain Camera. Aborts the test
    // process with a message when umockdev refuses the device.
    UsbCamera &add(const DeviceSpec &spec, std::unique_ptr<Camera> cam = nullptr);
    // Takes a camera off the testbed (udev "remove", its sysfs entry and
    // node go); the object stays until the testbed goes. A camera added
    // again at the same bus and port with another address is how a camera
    // re-enumerates after a USB reset.
    void remove(UsbCamera &cam);
    // Adds a USB device that is not a camera (other ids, no handler).
    void add_other(uint16_t vid, uint16_t pid, uint8_t bus, uint8_t port, uint8_t addr);
    UMockdevTestbed *raw() { return tb_; }

    // True when this process runs under the umockdev preload library.
    static bool preload_active();

private:
    UMockdevTestbed *tb_;
    std::vector<std::unique_ptr<UsbCamera>> cams_;
};

} // namespace emucam

#endif
