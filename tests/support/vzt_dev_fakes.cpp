/*
 * Scripts a camera and a chip driver for the library's tests. The fake low-level ops count and log
 * every call in one global FakeCam under g_mu, answer parameter reads from scripted answers or
 * built-in defaults, and fail on request through its flags. A capture start hands the callback to
 * a stream thread, which replays queued steps (events, byte pieces, pauses) in order. The fake
 * driver ops log each call as a text line in FakeDrv and return scripted results. FakeLL and
 * FakeDrvRows reset that state and install the tables for their lifetime; ConsoleCapture sends
 * console log output to a temporary file.
 */
#include "vzt_dev_fakes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/vz_log.h"
#include "core/vz_priv.h"
#include "drv/vz_drv_registry.h"
#include "vz_test_util.h"

namespace vzt {

namespace {

// The one camera state every fake ll op reads and writes; FakeLL's constructor resets it.
FakeCam g_cam;
FakeDrv g_drv;
// Serialises the fake's slots against a test thread (the gate).
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
// Paired with g_mu: signalled when a param_get call parks at the gate and when the gate is
// released.
pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;

struct Lock {
    Lock() { pthread_mutex_lock(&g_mu); }
    ~Lock() { pthread_mutex_unlock(&g_mu); }
};

// Index into open_types; DEV_IF_NONE shares USB's entry because f_dev_open turns an unset type
// into USB.
int type_index(vezor_dev_if_e t)
{
    switch (t) {
    case DEV_IF_USB:
    case DEV_IF_NONE: return 0;
    case DEV_IF_ETH: return 1;
    case DEV_IF_FILE: return 2;
    }
    return 0;
}

// The device's answer to one parameter id.
void answer(vezor_ll_param_item_t &it)
{
    // A scripted answer for the id wins and replaces the whole item, its length included; the
    // first matching entry is the one used.
    for (const auto &a : g_cam.answers)
        if (a.param_id == it.param_id) {
            it = a;
            return;
        }
    // Without a scripted answer the value is zeroed and filled with defaults; ids the switch does
    // not know reply with four zero bytes.
    std::memset(&it.param_val, 0, sizeof it.param_val);
    vezor_param_val_u &v = it.param_val;
    uint8_t len = 4;
    switch (it.param_id) {
    case PARAM_INFO_VENDOR:
        std::strncpy(v.info_vendor, g_cam.vendor.c_str(), sizeof v.info_vendor);
        len = 18;
        break;
    case PARAM_INFO_PRODUCT:
        std::strncpy(v.info_product, g_cam.product.c_str(), sizeof v.info_product);
        len = 18;
        break;
    case PARAM_INFO_SERIAL:
        std::memcpy(v.info_serial.serial, g_cam.serial, 12);
        len = 12;
        break;
    case PARAM_INFO_VERSION:
        std::memcpy(v.raw, g_cam.version, 8);
        len = 8;
        break;
    case PARAM_INFO_SENSOR:
        v.chip_info.part_ver = g_cam.part_ver;
        v.chip_info.chip_id = g_cam.chip_id;
        v.chip_info.wafer_id = g_cam.wafer_id;
        len = 6;
        break;
    case PARAM_INFO_CAPABILITY:
        v.info_capability.max_frame_width = g_cam.max_w;
        v.info_capability.max_frame_height = g_cam.max_h;
        v.info_capability.max_fps = g_cam.max_fps;
        v.info_capability.max_intg_us = g_cam.max_intg_us;
        len = 12;
        break;
    case PARAM_INFO_CALIB:
        v.cinfo.flag = 1;
        // Fixed calibration details: a flagged calibration of 4096 bytes of which 4000 are data.
        v.cinfo.timestamp = 1600000000u;
        v.cinfo.fsize = 4096;
        v.cinfo.datasize = 4000;
        len = 18;
        break;
    default:
        break;
    }
    it.param_val_len = len;
}


// ---- the capture stream's thread ----

struct Step {
    // A step with sleep_ms > 0 is a pause only; any other step calls the capture callback with evt
    // and bytes, passing null for an empty byte vector.
    int evt;
    std::vector<uint8_t> bytes;
    int sleep_ms;
};

// busy is set while a popped step is being handled, so cap_wait_idle waits for the last callback
// to return and not just for the queue to empty.
struct Streamer {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    std::deque<Step> steps;
    std::thread th;
    bool running = false, quit = false, busy = false;
    vezor_ll_dev_t *ll = nullptr;
    vezor_ll_cap_evt_f cb = nullptr;
    void *arg = nullptr;
};
Streamer g_st;

struct StLock {
    StLock() { pthread_mutex_lock(&g_st.mu); }
    ~StLock() { pthread_mutex_unlock(&g_st.mu); }
};

// Holds g_st.mu throughout except while the callback runs; steps are taken strictly in queue
// order.
void streamer_loop()
{
    pthread_mutex_lock(&g_st.mu);
    for (;;) {
        while (!g_st.quit && g_st.steps.empty())
            pthread_cond_wait(&g_st.cv, &g_st.mu);
        if (g_st.quit)
            break;
        Step s = std::move(g_st.steps.front());
        g_st.steps.pop_front();
        g_st.busy = true;
        // The deadline is absolute on CLOCK_REALTIME, the clock a default condition variable uses.
        // Example: 1500 ms adds 1 s and 500,000,000 ns, carrying into seconds when the nanoseconds
        // pass one billion.
        if (s.sleep_ms > 0) {
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += s.sleep_ms / 1000;
            until.tv_nsec += (long)(s.sleep_ms % 1000) * 1000000L;
            if (until.tv_nsec >= 1000000000L) {
                until.tv_sec++;
                until.tv_nsec -= 1000000000L;
            }
            // A wakeup that returns 0 (a push, a broadcast) does not end the pause; only the
            // timeout or quit does.
            while (!g_st.quit && pthread_cond_timedwait(&g_st.cv, &g_st.mu, &until) == 0) {
            }
        } else {
            // The mutex is released around the callback, so a callback that calls push,
            // cap_pending or cap_wait_idle does not block on it.
            pthread_mutex_unlock(&g_st.mu);
            g_st.cb(g_st.ll, s.evt, s.bytes.empty() ? nullptr : s.bytes.data(),
                    (uint32_t)s.bytes.size(), g_st.arg);
            pthread_mutex_lock(&g_st.mu);
        }
        g_st.busy = false;
        // Wakes cap_wait_idle, which checks for an empty queue and no busy step.
        pthread_cond_broadcast(&g_st.cv);
    }
    pthread_mutex_unlock(&g_st.mu);
}

// Returns at once when no stream thread runs, so the close and stop paths may both call it. Steps
// still queued are kept.
void streamer_stop()
{
    {
        StLock l;
        if (!g_st.running)
            return;
        g_st.quit = true;
        pthread_cond_broadcast(&g_st.cv);
    }
    // Joined outside the lock: the loop needs the mutex to see quit and leave.
    g_st.th.join();
    StLock l;
    g_st.running = false;
    g_st.busy = false;
}

void streamer_start(vezor_ll_dev_t *ll, vezor_ll_cap_evt_f cb, void *arg)
{
    // Any earlier thread is stopped first; steps already queued are kept and replayed to the new
    // callback.
    streamer_stop();
    StLock l;
    g_st.ll = ll;
    g_st.cb = cb;
    g_st.arg = arg;
    g_st.quit = false;
    g_st.running = true;
    g_st.th = std::thread(streamer_loop);
}

// Steps pushed while no stream thread runs wait in the queue for the next capture start.
void push(Step s)
{
    StLock l;
    g_st.steps.push_back(std::move(s));
    pthread_cond_broadcast(&g_st.cv);
}

bool f_init(void)
{
    Lock l;
    g_cam.n_init++;
    return !g_cam.fail_init;
}
void f_uninit(void)
{
    Lock l;
    g_cam.n_uninit++;
}
void f_set_debug(int level)
{
    Lock l;
    g_cam.last_debug = level;
}
bool f_dev_open(vezor_ll_dev_t *ll)
{
    Lock l;
    g_cam.n_open++;
    // Every attempt is recorded, failed ones too, with the interface info as asked, before an
    // unset type is turned into USB.
    g_cam.opened.push_back(ll->if_info);
    if (g_cam.fail_open || !g_cam.open_types[type_index(ll->if_info.type)])
        return false;
    if (ll->if_info.type == DEV_IF_NONE)
        ll->if_info.type = DEV_IF_USB;
    if (ll->if_info.type == DEV_IF_USB) {
        // Speed 3 unless the test queued speeds; each USB open takes the next one from the front.
        uint8_t speed = 3;
        if (!g_cam.speeds.empty()) {
            speed = g_cam.speeds.front();
            g_cam.speeds.pop_front();
        }
        ll->if_info.info.usb.usb_speed = speed;
    }
    // Further ops on this device go through fake_ll_ops with g_cam as its private data.
    ll->priv = &g_cam;
    ll->ops = &fake_ll_ops;
    return true;
}
bool f_dev_open_by_fd(vezor_ll_dev_t *ll, int) { return f_dev_open(ll); }
void f_dev_close(vezor_ll_dev_t *ll)
{
    // Joined before the counters are touched, so no capture callback runs once close has returned.
    streamer_stop();
    Lock l;
    g_cam.n_close++;
    ll->priv = nullptr;
}
int f_dev_list(vezor_ll_dev_t *entries, int room)
{
    Lock l;
    g_cam.n_list_calls++;
    // At most 'room' entries. Example: entry i = 0 is USB bus 1, port 1, address 10; entry 1 is
    // port 2, address 11.
    int n = g_cam.n_list < room ? g_cam.n_list : room;
    for (int i = 0; i < n; i++) {
        std::memset(static_cast<void *>(&entries[i]), 0, sizeof entries[i]);
        entries[i].if_info.type = DEV_IF_USB;
        entries[i].if_info.info.usb.usb_bus_num = 1;
        entries[i].if_info.info.usb.usb_port_num = (uint8_t)(i + 1);
        entries[i].if_info.info.usb.usb_dev_addr = (uint8_t)(10 + i);
        entries[i].init_flag = 1;
    }
    return n;
}
bool f_exe_cmd(vezor_ll_dev_t *, uint8_t, uint8_t, uint16_t, void *, uint32_t, uint32_t)
{
    return true;
}
int f_tx_data(vezor_ll_dev_t *, const void *, uint32_t len) { return (int)len; }
void f_cap_abort(vezor_ll_dev_t *)
{
    Lock l;
    g_cam.n_cap_abort++;
}
void f_cap_wait(vezor_ll_dev_t *)
{
    Lock l;
    g_cam.n_cap_wait++;
}
// The call is counted and its argument kept even when fail_cap_start refuses it; no stream thread
// starts then.
bool f_cap_start(vezor_ll_dev_t *ll, uint32_t arg, vezor_ll_cap_evt_f cb, void *cb_arg)
{
    {
        Lock l;
        g_cam.n_cap_start++;
        g_cam.last_start_arg = arg;
        if (g_cam.fail_cap_start)
            return false;
    }
    // Started after g_mu is released; the stream thread's mutex is a separate one.
    streamer_start(ll, cb, cb_arg);
    return true;
}
bool f_cap_stop(vezor_ll_dev_t *)
{
    streamer_stop();
    Lock l;
    g_cam.n_cap_stop++;
    return true;
}
int f_cap_seek(vezor_ll_dev_t *, int idx, int) { return idx; }
bool f_dev_reset(vezor_ll_dev_t *, uint8_t target)
{
    Lock l;
    g_cam.resets.push_back(target);
    return !g_cam.fail_reset;
}
bool f_reg_write(vezor_ll_dev_t *, uint8_t target, uint32_t base, const uint32_t *vals,
                 uint16_t cnt)
{
    Lock l;
    // Reads and writes share one log, so fail_reg_at indexes all register calls in order. Example:
    // 2 makes the third register call fail; that call is still logged.
    const bool fail = (int)g_cam.regs.size() == g_cam.fail_reg_at;
    g_cam.regs.push_back({true, target, base, cnt, std::vector<uint32_t>(vals, vals + cnt)});
    return !fail;
}
bool f_reg_read(vezor_ll_dev_t *, uint8_t target, uint32_t base, uint32_t *vals, uint16_t cnt)
{
    Lock l;
    const bool fail = (int)g_cam.regs.size() == g_cam.fail_reg_at;
    // Unscripted addresses read back their own address. A failing or blank read leaves the
    // caller's buffer untouched, and the log records whatever it held.
    for (uint16_t i = 0; i < cnt && !fail && !g_cam.reg_read_blank; i++) {
        auto it = g_cam.reg_vals.find(base + i);
        vals[i] = it != g_cam.reg_vals.end() ? it->second : base + i;
    }
    g_cam.regs.push_back({false, target, base, cnt, std::vector<uint32_t>(vals, vals + cnt)});
    return !fail;
}
bool f_param_set(vezor_ll_dev_t *, const vezor_ll_param_item_t *items, int cnt)
{
    Lock l;
    if (g_cam.fail_param_set)
        return false;
    // A refused batch is not recorded; an accepted one is appended item by item.
    g_cam.sets.insert(g_cam.sets.end(), items, items + cnt);
    return true;
}
bool f_param_get(vezor_ll_dev_t *, vezor_ll_param_item_t *items, int cnt)
{
    Lock l;
    // While the gate is set the call parks here holding nothing: pthread_cond_wait releases g_mu,
    // so release_gate can take it and clear the gate.
    if (g_cam.gate) {
        g_cam.in_gate = true;
        pthread_cond_broadcast(&g_cv);
        while (g_cam.gate)
            pthread_cond_wait(&g_cv, &g_mu);
        g_cam.in_gate = false;
    }
    // Requests are recorded before any failure check, so refused batches still show in gets.
    g_cam.gets.insert(g_cam.gets.end(), items, items + cnt);
    if (g_cam.fail_param_get)
        return false;
    // One item with an id from fail_get_ids fails the whole batch, and no item of it is answered.
    for (int i = 0; i < cnt; i++)
        for (int id : g_cam.fail_get_ids)
            if ((int)items[i].param_id == id)
                return false;
    for (int i = 0; i < cnt; i++)
        answer(items[i]);
    return true;
}

} // namespace

// Positional initialisation: the functions must stay in the field order of vezor_ll_ops_t.
extern const vezor_ll_ops_t fake_ll_ops = {
    f_init,      f_uninit,    f_set_debug, f_dev_open,  f_dev_open_by_fd, f_dev_close, f_dev_list,
    f_exe_cmd,   f_tx_data,   f_cap_abort, f_cap_wait,  f_cap_start,      f_cap_stop,  f_cap_seek,
    f_dev_reset, f_reg_write, f_reg_read,  f_param_set, f_param_get,
};

FakeCam &fake_cam() { return g_cam; }

// Each event becomes its own step with no bytes.
void cap_push_event(int evt, int times)
{
    for (int i = 0; i < times; i++)
        push(Step{evt, {}, 0});
}

void cap_push_bytes(const std::vector<uint8_t> &bytes, size_t piece)
{
    // piece must be nonzero. Example: 10 bytes in pieces of 4 give steps of 4, 4 and 2 bytes, each
    // passed as event 0.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t n = std::min(piece, bytes.size() - at);
        push(Step{0, std::vector<uint8_t>(bytes.begin() + (long)at, bytes.begin() + (long)(at + n)), 0});
    }
}

// A pause step with event 0 and no bytes; it delays every step queued after it.
void cap_push_sleep(int ms) { push(Step{0, {}, ms}); }

std::vector<uint8_t> make_frames(int n, uint32_t size, uint16_t first_idx, uint16_t w, uint16_t h)
{
    std::vector<uint8_t> out;
    vz_ostream_t *os = vz_ostream_create();
    std::vector<uint8_t> frame(size);
    for (int k = 0; k < n; k++) {
        // Indices wrap as uint16_t: first_idx 65535 with n = 2 gives frames 65535 and 0.
        uint16_t idx = (uint16_t)(first_idx + k);
        for (uint32_t i = 0; i < size; i++)
            frame[i] = frame_byte(idx, i);
        vz_frame_desc_t d = {};
        d.frame_size = size;
        d.frame_idx = idx;
        d.frame_format = 1;
        d.fmt.lo.width = w;
        d.fmt.lo.height = h;
        vz_stream_hdr_t hdr;
        // Each frame in the stream is the header made from its descriptor and payload, followed by
        // the payload bytes frame_byte gives for that index.
        vz_ostream_mkhdr(os, &hdr, &d, frame.data(), (int)size, 0);
        const uint8_t *hp = reinterpret_cast<const uint8_t *>(&hdr);
        out.insert(out.end(), hp, hp + sizeof hdr);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    vz_ostream_destroy(os);
    return out;
}

void cap_push_frames(int n, uint32_t size, uint16_t first_idx, uint16_t w, uint16_t h, size_t piece)
{
    cap_push_bytes(make_frames(n, size, first_idx, w, h), piece);
}

void cap_wait_idle()
{
    StLock l;
    // Returns at once when no stream thread runs, even with steps still queued.
    while (g_st.running && (!g_st.steps.empty() || g_st.busy))
        pthread_cond_wait(&g_st.cv, &g_st.mu);
}

size_t cap_pending()
{
    StLock l;
    return g_st.steps.size();
}

FakeLL::FakeLL()
{
    // Any stream thread is stopped and leftover steps dropped, so nothing from an earlier test is
    // replayed before the camera is reset and the single-entry ops table installed.
    streamer_stop();
    {
        StLock l;
        g_st.steps.clear();
    }
    g_cam = FakeCam();
    const vezor_ll_ops_t *const t[] = {&fake_ll_ops};
    vz_ll_set_tables_for_test(t, 1);
}

FakeLL::~FakeLL()
{
    streamer_stop();
    {
        StLock l;
        g_st.steps.clear();
    }
    // The stream thread is stopped before the tables are removed, so no callback runs against a
    // torn-down fake.
    vz_ll_set_tables_for_test(nullptr, 0);
}

// Blocks until some f_param_get call is parked at the gate.
void FakeLL::wait_in_gate()
{
    Lock l;
    while (!g_cam.in_gate)
        pthread_cond_wait(&g_cv, &g_mu);
}

void FakeLL::release_gate()
{
    Lock l;
    // The broadcast wakes the parked call, which clears in_gate and carries on.
    g_cam.gate = false;
    pthread_cond_broadcast(&g_cv);
}

// ---- the scripted driver ----

namespace {

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...)
{
    // Lines longer than 127 characters are cut short by vsnprintf.
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_drv.calls.push_back(buf);
}

bool d_init(vezor_drv_t *drv, vezor_dev_t *dev)
{
    note("init");
    drv->dev = dev;
    // The lens map is only built when init succeeds: a 320 x 240 image, focal lengths 200, centred
    // at ((w - 1) / 2, (h - 1) / 2).
    if (g_drv.init_ok && g_drv.build_lens_map) {
        vz_calib_len_param_t lp = {};
        lp.cx = 159.5;
        lp.cy = 119.5;
        lp.fx = lp.fy = 200.0;
        lp.img_w = 320;
        lp.img_h = 240;
        vz_calib_len_init_map(vz_priv_get_len_calib_handle(dev), &lp);
    }
    return g_drv.init_ok;
}
void d_uninit(vezor_drv_t *) { note("uninit"); }
// Information straight from the descriptor, as a simple chip would give it.
bool d_frame_get_info(vezor_drv_t *, vezor_frame_info_t *info, const vz_frame_desc_t *desc,
                      const uint8_t *, uint32_t)
{
    // Zeroed first so every field the descriptor does not supply reads as 0.
    std::memset(static_cast<void *>(info), 0, sizeof *info);
    info->frame_size = desc->frame_size;
    info->frame_format = desc->frame_format;
    info->frame_idx = desc->frame_idx;
    info->width = desc->fmt.lo.width;
    info->height = desc->fmt.lo.height;
    return true;
}
int d_frame_decode(vezor_drv_t *, void *, uint32_t, uint32_t, const uint8_t *, uint32_t,
                   const vezor_frame_info_t *)
{
    return 0;
}
int d_need_data(vezor_drv_t *, uint8_t *, uint32_t bytes, uint32_t n, vezor_frame_info_t *)
{
    // Each call records the pair (n, bytes), frame count first.
    g_drv.need_data_seen.emplace_back(n, bytes);
    return g_drv.need_data_result;
}
int d_frame_raw_proc(vezor_drv_t *, uint8_t *, uint32_t bytes, uint32_t n, vezor_frame_info_t *)
{
    g_drv.raw_proc_seen.emplace_back(n, bytes);
    // Scripted results are used one per call, front first; once they run out every call returns 0.
    if (g_drv.raw_proc_results.empty())
        return 0;
    int r = g_drv.raw_proc_results.front();
    g_drv.raw_proc_results.pop_front();
    return r;
}
bool d_lens_param_get(vezor_drv_t *, vz_calib_len_param_t *out, uint32_t w, uint32_t h, uint32_t)
{
    g_drv.lens_sizes.emplace_back(w, h);
    // out is only written when lens_ok is set; each requested size is recorded either way.
    if (g_drv.lens_ok)
        *out = g_drv.lens;
    return g_drv.lens_ok;
}
const vezor_param_len_bin_t *d_len_bin_param_get(vezor_drv_t *) { return g_drv.lens_bin; }
uint32_t d_calib_freq_list_get(vezor_drv_t *, uint32_t *list, uint32_t *count)
{
    // Reports what the test scripted, even more than the list holds.
    std::memcpy(list, g_drv.freqs, 37 * sizeof *list);
    *count = g_drv.n_freqs;
    return g_drv.n_freqs;
}
int d_use_case_list(vezor_drv_t *, vezor_use_case_info_t *out, uint8_t n)
{
    note("use_case_list %u", (unsigned)n);
    int k = 0;
    // Copies at most n of the scripted use cases and returns how many it copied.
    for (; k < (int)g_drv.use_cases.size() && k < n; k++)
        out[k] = g_drv.use_cases[(size_t)k];
    return k;
}
int d_use_case_set(vezor_drv_t *, int uid)
{
    note("use_case_set %d", uid);
    return g_drv.use_case_set_result;
}
int d_use_case_get_cur(vezor_drv_t *, vezor_use_case_info_t *) { return 0; }
void d_on_cap_state(vezor_drv_t *, uint8_t started) { note("cap_state %u", (unsigned)started); }
void d_on_update_fps(vezor_drv_t *, uint32_t fps) { note("fps %u", fps); }
void d_on_update_intg_time(vezor_drv_t *, uint32_t v, uint8_t which)
{
    note("intg %u %u", v, (unsigned)which);
}
void d_on_update_frame_format(vezor_drv_t *, uint32_t f) { note("fmt %u", f); }
void d_on_update_mod_freq(vezor_drv_t *, uint32_t f0, uint32_t f1, uint32_t flag)
{
    note("freq %u %u %u", f0, f1, flag);
}
void d_on_update_ambient_light_coeff(vezor_drv_t *, uint16_t c) { note("alc %u", (unsigned)c); }
void d_on_update_roi(vezor_drv_t *, const vezor_param_roi_t *roi)
{
    note("roi %u %u %u %u %u", (unsigned)roi->scol, (unsigned)roi->srow, (unsigned)roi->ecol,
         (unsigned)roi->erow, (unsigned)roi->binning);
}
int d_calib_load(vezor_drv_t *, uint32_t a, uint32_t b, uint32_t c)
{
    note("calib_load %u %u %u", a, b, c);
    return g_drv.calib_load_result;
}
int d_reserved0(vezor_drv_t *, uint32_t, uint32_t) { return 0; }
int d_reserved1(vezor_drv_t *) { return 1; }
bool d_filter_enable(vezor_drv_t *, vezor_filter_id_e id, const vezor_filter_args_u *args)
{
    // Null arguments are logged as 0.
    note("filter_enable %d %u", (int)id, args ? (unsigned)args->raw : 0u);
    return g_drv.filter_ok;
}
bool d_filter_disable(vezor_drv_t *, vezor_filter_id_e id)
{
    note("filter_disable %d", (int)id);
    return g_drv.filter_ok;
}

// Positional, like the ll table: the order must match vezor_drv_ops_t.
const vezor_drv_ops_t fake_drv_ops = {
    d_init,
    d_uninit,
    d_frame_get_info,
    d_frame_decode,
    d_need_data,
    d_frame_raw_proc,
    d_lens_param_get,
    d_len_bin_param_get,
    d_calib_freq_list_get,
    d_use_case_list,
    d_use_case_set,
    d_use_case_get_cur,
    d_on_cap_state,
    d_on_update_fps,
    d_on_update_intg_time,
    d_on_update_frame_format,
    d_on_update_mod_freq,
    d_on_update_ambient_light_coeff,
    d_on_update_roi,
    d_calib_load,
    d_reserved0,
    d_reserved1,
    d_filter_enable,
    d_filter_disable,
};

// A driver row whose ops are all null.
const vezor_drv_ops_t empty_drv_ops = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

FakeDrv &fake_drv() { return g_drv; }

// Three rows: the scripted driver under code T1, the all-null one under T0, and the library's
// ti_drv_ops under K0; the scripted driver's state is reset before the rows are installed.
FakeDrvRows::FakeDrvRows()
    : rows_{{"test chip driver", "T1", &fake_drv_ops, nullptr, nullptr},
            {"empty driver", "T0", &empty_drv_ops, nullptr, nullptr},
            {"TI OP8241 chip driver", "K0", &ti_drv_ops, nullptr, nullptr}}
{
    g_drv = FakeDrv();
    vz_drv_set_rows_for_test(rows_, 3);
}

FakeDrvRows::~FakeDrvRows() { vz_drv_set_rows_for_test(nullptr, 0); }

// Finds a row by its code; null when none matches.
vezor_drv_t *FakeDrvRows::row(const char *code)
{
    for (auto &r : rows_)
        if (std::strcmp(r.code, code) == 0)
            return &r;
    return nullptr;
}

// ---- console capture ----

ConsoleCapture::ConsoleCapture(int level) : fd_(-1), redirect_(nullptr)
{
    // mkstemp replaces the X's and opens the new file for reading and writing.
    char tmpl[] = "/tmp/vzt_log_XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    std::fflush(stdout);
    redirect_ = new StdoutTo(fd_);
    // Channel 0 is set to 'level' and enabled; its lines now reach the file through the redirected
    // fd 1.
    vz_log_cfg(nullptr, 0, (uint32_t)level, 1);
}

ConsoleCapture::~ConsoleCapture()
{
    // Channel 0 goes back to WARN and disabled, whatever it was before; then fd 1 is restored
    // before the file is closed and removed.
    vz_log_cfg(nullptr, 0, LOG_LEVEL_WARN, 0);
    delete static_cast<StdoutTo *>(redirect_);
    close(fd_);
    unlink(path_.c_str());
}

std::string ConsoleCapture::text()
{
    // Flushed first so lines still in stdio's buffer are in the file when it is read.
    std::fflush(stdout);
    return read_file(path_);
}

} // namespace vzt
