/*
 * Implements the scripted transport as two tables, each backed by its own FakeCam and by its own
 * instantiation of the slot templates with index I; table 1 differs only in listing file devices.
 * Every slot takes g_mu, counts its call and records its arguments, and param_get answers first
 * from the camera's scripted answers and then from the built-in identity answers. cap_start hands
 * the callback to a single stream thread in g_st, which delivers queued steps until cap_stop,
 * dev_close or FakeLL stops and joins it. FakeLL stops the stream, clears the queue and resets
 * both cameras on both construction and destruction, installing one or two tables in between.
 */
#include "vzt_fake_ll.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/vz_log.h"
#include "base/vz_wire.h"
#include "vz_test_util.h"
#include "vzt_sync.h"

namespace vzt {

namespace {

FakeCam g_cams[2];
// Serialises the fake's slots against a test thread; 'g_cv' announces the
// gate's changes ('gate', 'in_gate'), under 'g_mu'.
std::mutex g_mu;
std::condition_variable g_cv;

// The named member lets gate waits pass the same lock to wait_until.
struct Lock {
    std::unique_lock<std::mutex> l{g_mu};
};

// NONE shares USB's flag, so clearing open_types[0] refuses both; an out-of-range value also maps
// to 0.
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
void answer(const FakeCam &cam, vezor_ll_param_item_t &it)
{
    // A scripted answer replaces the whole item, its length included, and the first match by id
    // wins.
    for (const auto &a : cam.answers)
        if (a.param_id == it.param_id) {
            it = a;
            return;
        }
    // Ids without a built-in answer come back all zero with length 4.
    std::memset(&it.param_val, 0, sizeof it.param_val);
    vezor_param_val_u &v = it.param_val;
    // A fixed-width text field: zero padded, no terminator when it is full.
    auto text = [](char (&field)[18], const std::string &t) {
        // Copies at most 18 bytes and never writes a terminator: "VEZOR" fills 5 bytes and the
        // remaining 13 stay zero from the memset above.
        std::memcpy(field, t.data(), std::min(t.size(), sizeof field));
    };
    uint8_t len = 4;
    switch (it.param_id) {
    case PARAM_INFO_VENDOR:
        text(v.info_vendor, cam.vendor);
        len = 18;
        break;
    case PARAM_INFO_PRODUCT:
        text(v.info_product, cam.product);
        len = 18;
        break;
    case PARAM_INFO_SERIAL:
        std::memcpy(v.info_serial.serial, cam.serial, 12);
        len = 12;
        break;
    case PARAM_INFO_VERSION:
        // The four 16-bit words go out in array order and in host byte order.
        std::memcpy(v.raw, cam.version, 8);
        len = 8;
        break;
    case PARAM_INFO_SENSOR:
        v.chip_info.part_ver = cam.part_ver;
        v.chip_info.chip_id = cam.chip_id;
        v.chip_info.wafer_id = cam.wafer_id;
        len = 6;
        break;
    case PARAM_INFO_CAPABILITY:
        v.info_capability.max_frame_width = cam.max_w;
        v.info_capability.max_frame_height = cam.max_h;
        v.info_capability.max_fps = cam.max_fps;
        v.info_capability.max_intg_us = cam.max_intg_us;
        len = 12;
        break;
    case PARAM_INFO_CALIB:
        // These calibration values are the same for every camera and cannot be set through
        // FakeCam.
        v.cinfo.flag = 1;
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
    int evt;
    std::vector<uint8_t> bytes;
    int sleep_ms;
};

// Every change of a field a waiter tests is broadcast under 'mu': a waiter
// that wakes for one change and sees the state unchanged waits again, so a
// change nobody announces would leave it waiting for good.
struct Streamer {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Step> steps;
    std::thread th; // started and joined only by whoever holds the 'stopping' turn
    // 'busy' stays true from taking a step until it is finished, so cap_wait_idle cannot see an
    // empty queue in between.
    bool running = false, quit = false, busy = false;
    bool stopping = false; // a stop joins the thread outside 'mu'; starts and stops wait for it
    vezor_ll_dev_t *ll = nullptr;
    vezor_ll_cap_evt_f cb = nullptr;
    void *arg = nullptr;
};
// One stream serves both tables.
Streamer g_st;

using StLock = std::unique_lock<std::mutex>;

void streamer_loop()
{
    // Holds 'mu' except while waiting and while calling back, so tests can push steps during a
    // slow callback.
    StLock l(g_st.mu);
    for (;;) {
        // Steps come whenever the test pushes them: idle is no hang.
        g_st.cv.wait(l, [] { return g_st.quit || !g_st.steps.empty(); });
        if (g_st.quit)
            break;
        Step s = std::move(g_st.steps.front());
        g_st.steps.pop_front();
        // Marked busy before the step is run, so a waiter never sees an empty queue while a step
        // is still being delivered.
        g_st.busy = true;
        g_st.cv.notify_all();
        if (s.sleep_ms > 0) {
            // The wait releases 'mu' and ends early once 'quit' is set, which is how a stop cuts a
            // pause short.
            g_st.cv.wait_for(l, std::chrono::milliseconds(s.sleep_ms), [] { return g_st.quit; });
        } else {
            l.unlock();
            g_st.cb(g_st.ll, s.evt, s.bytes.empty() ? nullptr : s.bytes.data(),
                    (uint32_t)s.bytes.size(), g_st.arg);
            l.lock();
        }
        // Cleared after either kind of step and broadcast, so cap_wait_idle re-checks.
        g_st.busy = false;
        g_st.cv.notify_all();
    }
}

// Stops the stream with 'l' held, after waiting out another thread's stop;
// false when that wait gave up (the test has failed).
bool streamer_stop_locked(StLock &l)
{
    if (!wait_until(g_st.cv, l, [] { return !g_st.stopping; },
                    "another thread's stop of the fake capture stream"))
        return false;
    // With no thread running there is nothing to join, and that counts as stopped.
    if (!g_st.running)
        return true;
    g_st.quit = true;
    // Set before 'mu' is released, so a concurrent start or stop waits instead of touching 'th'
    // while it is being joined.
    g_st.stopping = true;
    g_st.cv.notify_all();
    // Moving the thread out leaves 'th' empty for the next start.
    std::thread th = std::move(g_st.th);
    l.unlock();
    th.join(); // the stream thread ends at its next look at 'quit' (a callback returns first)
    l.lock();
    // Undelivered steps are kept, so they wait for the next start.
    g_st.running = false;
    g_st.busy = false;
    g_st.stopping = false;
    g_st.cv.notify_all();
    return true;
}

// Drops the result: a gave-up wait has already failed the test.
void streamer_stop()
{
    StLock l(g_st.mu);
    streamer_stop_locked(l);
}

void streamer_start(vezor_ll_dev_t *ll, vezor_ll_cap_evt_f cb, void *arg)
{
    StLock l(g_st.mu);
    // A second start stops and joins the running stream first; if waiting out another stop gives
    // up, nothing is started.
    while (g_st.running || g_st.stopping)
        if (!streamer_stop_locked(l))
            return;
    g_st.ll = ll;
    g_st.cb = cb;
    g_st.arg = arg;
    g_st.quit = false;
    g_st.running = true;
    // The new thread blocks on 'mu' until this function returns, then delivers any steps already
    // queued.
    g_st.th = std::thread(streamer_loop);
    g_st.cv.notify_all();
}

void push(Step s)
{
    // The broadcast wakes both the stream loop and cap_wait_idle.
    StLock l(g_st.mu);
    g_st.steps.push_back(std::move(s));
    g_st.cv.notify_all();
}

template <int I> bool f_init(void)
{
    Lock l;
    g_cams[I].n_init++;
    return !g_cams[I].fail_init;
}
template <int I> void f_uninit(void)
{
    Lock l;
    g_cams[I].n_uninit++;
}
template <int I> void f_set_debug(int level)
{
    Lock l;
    g_cams[I].last_debug = level;
}
// Counts and records if_info before any refusal, so 'opened' lists failed attempts too.
template <int I> bool f_dev_open(vezor_ll_dev_t *ll)
{
    Lock l;
    g_cams[I].n_open++;
    g_cams[I].opened.push_back(ll->if_info);
    if (g_cams[I].fail_open || !g_cams[I].open_types[type_index(ll->if_info.type)])
        return false;
    // NONE becomes USB only after passing the USB flag check, and only USB opens pop a scripted
    // speed.
    if (ll->if_info.type == DEV_IF_NONE)
        ll->if_info.type = DEV_IF_USB;
    if (ll->if_info.type == DEV_IF_USB) {
        uint8_t speed = 3;
        if (!g_cams[I].speeds.empty()) {
            speed = g_cams[I].speeds.front();
            g_cams[I].speeds.pop_front();
        }
        ll->if_info.info.usb.usb_speed = speed;
    }
    ll->priv = &g_cams[I];
    // The opened device is rebound to this camera's own table.
    ll->ops = &fake_ll_table(I);
    return true;
}
template <int I> bool f_dev_open_by_fd(vezor_ll_dev_t *ll, int) { return f_dev_open<I>(ll); }
template <int I> void f_dev_close(vezor_ll_dev_t *ll)
{
    // Stops the stream before taking g_mu, so g_mu is not held while the stream thread is joined.
    streamer_stop();
    Lock l;
    g_cams[I].n_close++;
    ll->priv = nullptr;
}
template <int I> int f_dev_list(vezor_ll_dev_t *entries, int room)
{
    Lock l;
    g_cams[I].n_list_calls++;
    g_cams[I].last_list_room = room;
    // Reports min(n_list, room) devices; for example, n_list 5 with room 3 fills 3 entries.
    int n = g_cams[I].n_list < room ? g_cams[I].n_list : room;
    for (int i = 0; i < n; i++) {
        std::memset(static_cast<void *>(&entries[i]), 0, sizeof entries[i]);
        entries[i].init_flag = 1;
        // Table 1 lists bare file entries with no USB address.
        if (I == 1) {
            entries[i].if_info.type = DEV_IF_FILE;
            continue;
        }
        entries[i].if_info.type = DEV_IF_USB;
        entries[i].if_info.info.usb.usb_bus_num = 1;
        // Entry i gets port i + 1 and address 10 + i, so entry 0 is port 1, address 10.
        entries[i].if_info.info.usb.usb_port_num = (uint8_t)(i + 1);
        entries[i].if_info.info.usb.usb_dev_addr = (uint8_t)(10 + i);
    }
    return n;
}
bool f_exe_cmd(vezor_ll_dev_t *, uint8_t, uint8_t, uint16_t, void *, uint32_t, uint32_t)
{
    return true;
}
int f_tx_data(vezor_ll_dev_t *, const void *, uint32_t len) { return (int)len; }
template <int I> void f_cap_abort(vezor_ll_dev_t *)
{
    Lock l;
    g_cams[I].n_cap_abort++;
}
template <int I> void f_cap_wait(vezor_ll_dev_t *)
{
    Lock l;
    g_cams[I].n_cap_wait++;
}
template <int I> bool f_cap_start(vezor_ll_dev_t *ll, uint32_t arg, vezor_ll_cap_evt_f cb, void *cb_arg)
{
    // The hook is copied under g_mu and run without it, so the hook may call slots that take g_mu.
    std::function<bool()> hook;
    {
        Lock l;
        g_cams[I].n_cap_start++;
        g_cams[I].last_start_arg = arg;
        // A failed start is still counted and its argument recorded.
        if (g_cams[I].fail_cap_start)
            return false;
        hook = g_cams[I].cap_start_hook;
    }
    if (hook && !hook())
        return false;
    streamer_start(ll, cb, cb_arg);
    return true;
}
template <int I> bool f_cap_stop(vezor_ll_dev_t *)
{
    // Stops the shared stream whichever table is asked.
    streamer_stop();
    Lock l;
    g_cams[I].n_cap_stop++;
    return true;
}
int f_cap_seek(vezor_ll_dev_t *, int idx, int) { return idx; }
template <int I> bool f_dev_reset(vezor_ll_dev_t *, uint8_t target)
{
    Lock l;
    g_cams[I].resets.push_back(target);
    return !g_cams[I].fail_reset;
}
template <int I>
bool f_reg_write(vezor_ll_dev_t *, uint8_t target, uint32_t base, const uint32_t *vals, uint16_t cnt)
{
    Lock l;
    FakeCam &c = g_cams[I];
    // The index counts earlier reads and writes together; fail_reg_at 1 fails the second access,
    // and a failed write is still recorded.
    const bool fail = (int)c.regs.size() == c.fail_reg_at;
    c.regs.push_back({true, target, base, cnt, std::vector<uint32_t>(vals, vals + cnt)});
    return !fail;
}
template <int I>
bool f_reg_read(vezor_ll_dev_t *, uint8_t target, uint32_t base, uint32_t *vals, uint16_t cnt)
{
    Lock l;
    FakeCam &c = g_cams[I];
    const bool fail = (int)c.regs.size() == c.fail_reg_at;
    // On failure or with reg_read_blank the values are left as the caller passed them, and they
    // are recorded as such.
    for (uint16_t i = 0; i < cnt && !fail && !c.reg_read_blank; i++) {
        auto it = c.reg_vals.find(base + i);
        // An unmapped register reads as its own address: 3 reads from 0x100 give 0x100, 0x101,
        // 0x102.
        vals[i] = it != c.reg_vals.end() ? it->second : base + i;
    }
    c.regs.push_back({false, target, base, cnt, std::vector<uint32_t>(vals, vals + cnt)});
    return !fail;
}
template <int I> bool f_param_set(vezor_ll_dev_t *, const vezor_ll_param_item_t *items, int cnt)
{
    Lock l;
    // A failed set returns before recording, so 'sets' holds only accepted items, unlike 'gets'.
    if (g_cams[I].fail_param_set)
        return false;
    g_cams[I].sets.insert(g_cams[I].sets.end(), items, items + cnt);
    return true;
}
template <int I> bool f_param_get(vezor_ll_dev_t *, vezor_ll_param_item_t *items, int cnt)
{
    Lock l;
    if (g_cams[I].gate) {
        // in_gate is announced before waiting, and the wait releases g_mu, so the test thread can
        // run meanwhile.
        g_cams[I].in_gate = true;
        g_cv.notify_all();
        wait_until(g_cv, l.l, [] { return !g_cams[I].gate; }, "the test to release the parameter gate");
        g_cams[I].in_gate = false;
        g_cv.notify_all();
    }
    // Recorded before any failure check, so 'gets' includes refused requests.
    g_cams[I].gets.insert(g_cams[I].gets.end(), items, items + cnt);
    if (g_cams[I].fail_param_get)
        return false;
    // Every item is checked before any is answered, so a refused request leaves all items
    // unanswered.
    for (int i = 0; i < cnt; i++)
        for (int id : g_cams[I].fail_get_ids)
            if ((int)items[i].param_id == id)
                return false;
    for (int i = 0; i < cnt; i++)
        answer(g_cams[I], items[i]);
    return true;
}

} // namespace

// Slot order of vezor_ll_ops_t; exe_cmd, tx_data and cap_seek are shared by both tables.
#define FAKE_LL_TABLE(I)                                                                         \
    {f_init<I>,       f_uninit<I>,    f_set_debug<I>, f_dev_open<I>,  f_dev_open_by_fd<I>,        \
     f_dev_close<I>,  f_dev_list<I>,  f_exe_cmd,      f_tx_data,      f_cap_abort<I>,             \
     f_cap_wait<I>,   f_cap_start<I>, f_cap_stop<I>,  f_cap_seek,     f_dev_reset<I>,             \
     f_reg_write<I>,  f_reg_read<I>,  f_param_set<I>, f_param_get<I>}

const vezor_ll_ops_t &fake_ll_table(int table)
{
    static const vezor_ll_ops_t tables[2] = {FAKE_LL_TABLE(0), FAKE_LL_TABLE(1)};
    // Any index other than 1 gives table 0.
    return tables[table == 1 ? 1 : 0];
}

#undef FAKE_LL_TABLE

FakeCam &fake_cam(int table) { return g_cams[table == 1 ? 1 : 0]; }

void cap_push_event(int evt, int times)
{
    for (int i = 0; i < times; i++)
        push(Step{evt, {}, 0});
}

void cap_push_bytes(const std::vector<uint8_t> &bytes, size_t piece)
{
    // A 40000-byte buffer with 16384-byte pieces becomes steps of 16384, 16384 and 7232 bytes.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t n = std::min(piece, bytes.size() - at);
        push(Step{0, std::vector<uint8_t>(bytes.begin() + (long)at, bytes.begin() + (long)(at + n)), 0});
    }
}

void cap_push_sleep(int ms) { push(Step{0, {}, ms}); }

std::vector<uint8_t> make_frames(int n, uint32_t size, uint16_t first_idx, uint16_t w, uint16_t h)
{
    std::vector<uint8_t> out;
    // One builder is used for all frames; each frame is its header followed by its raw payload.
    vz_ostream_t *os = vz_ostream_create();
    std::vector<uint8_t> frame(size);
    for (int k = 0; k < n; k++) {
        // The index wraps at 16 bits, as frame_byte's argument does.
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

bool cap_wait_idle()
{
    StLock l(g_st.mu);
    // Returns true at once when capture is off, even with steps still queued.
    return wait_until(g_st.cv, l,
                      [] { return !g_st.running || (g_st.steps.empty() && !g_st.busy); },
                      "the fake capture stream to deliver its queued steps");
}

FakeLL::FakeLL(int n_tables)
{
    // The stream is stopped before the cameras are reset, so no stream thread keeps using an
    // earlier test's callback.
    streamer_stop();
    {
        StLock l(g_st.mu);
        g_st.steps.clear();
    }
    g_cams[0] = FakeCam();
    g_cams[1] = FakeCam();
    const vezor_ll_ops_t *const t[] = {&fake_ll_table(0), &fake_ll_table(1)};
    // Installs both tables only when asked for 2; any other count installs table 0 alone.
    vz_ll_set_tables_for_test(t, n_tables == 2 ? 2 : 1);
}

FakeLL::~FakeLL()
{
    streamer_stop();
    {
        StLock l(g_st.mu);
        g_st.steps.clear();
    }
    // Passing no tables ends the override.
    vz_ll_set_tables_for_test(nullptr, 0);
}

bool FakeLL::wait_in_gate()
{
    Lock l;
    // Looks only at camera 0; false when the wait gave up.
    return wait_until(g_cv, l.l, [] { return g_cams[0].in_gate; },
                      "a parameter get to reach the gate");
}

void FakeLL::release_gate()
{
    Lock l;
    // Clears camera 0's gate; the broadcast wakes the blocked param_get.
    g_cams[0].gate = false;
    g_cv.notify_all();
}

} // namespace vzt
