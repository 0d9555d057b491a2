// A seeded random stress test of the public calls. Several threads per
// device call random public functions against replays of both sensor
// drivers' sample captures, an EPC camera on the emulated USB bus, and a
// replay the library recorded from that camera with parameter changes in
// it. On the steady devices capture runs most of the time (stops and closes
// are rare, frame requests come mostly one at a time and start capture when
// it is stopped), so that frames flow; on the others lifecycle calls churn.
// Every result is checked against what the library promises:
//  - a getter that reports success wrote every pixel, with a value the
//    scene makes plausible (stress_check.h); a delivered frame is one of
//    the recorded frames, byte for byte; counts stay within what was asked;
//  - lifecycle calls on one record are serialised: an open of our own
//    record always gives it back, calls on a closed record fail cleanly;
//  - callbacks run on the requesting thread, may call any public function
//    of their device but a frame request (refused with -1), are read per
//    frame (one that unregistered itself is not called again), and a close
//    from a callback returns at once and takes effect when the request that
//    ran it returns (also about a replay's rewind, and then a reopen works);
//  - a callback may close, reopen or reset other devices' records, and open
//    a record whose driver row its own handed close still holds: each such
//    call returns promptly, done or refused, also when two callbacks do it
//    to each other's devices at once and ordinary threads (the closers)
//    close those devices meanwhile; no close ever gives up waiting for calls;
//  - every call returns (a watchdog aborts with the seed after 120 s);
//  - at the end every device closes, its driver row is free (a fresh open
//    decodes the scene), every recording reads back, nothing leaks.
// Environment: VZ_STRESS_SEED, VZ_STRESS_ROUNDS (calls per thread),
// VZ_STRESS_SECONDS (run by duration instead), VZ_STRESS_THREADS (per
// device), VZ_STRESS_SKIP (comma-separated calls left out). The table at
// the end gives
// per call kind how many were made, how many succeeded and their time. Seed and
// rounds are fixed by default: what the run does is the same every time,
// only the interleaving varies.
#include <gtest/gtest.h>

#include <cinttypes>
#include <thread>

#include "calib_pkg_builder.h"
#include "core/vz_bin.h"
#include "emucam_epc.h"
#include "emucam_fixture.h"
#include "rec_read_back.h"
#include "stress_api.h"

namespace {

using namespace vzt;

constexpr uint64_t k_seed = 39;
constexpr unsigned k_rounds = 30;
constexpr unsigned k_threads = 4;
constexpr auto k_hang_limit = std::chrono::seconds(120);
constexpr unsigned k_rec_files = 3; // recording names per device, reused round-robin
// A close, open or reset asked from a callback is carried out without
// waiting for a request inside a callback, or refused at once: it returns
// well within this on any machine. The library's own bound on a close's
// wait for calls is 20 s; a call from a callback that waits anywhere near
// it waits for a request that is itself inside a callback.
constexpr double k_cb_call_limit_s = 10.0;
// How long a callback waits for a partner, or for a closer to take its close.
constexpr auto k_patience = std::chrono::milliseconds(200);
constexpr unsigned k_closers = 2;

thread_local Ctx *tl_ctx = nullptr;

// ---- frames ----

// A request's result: its count, and the frames it delivered into buf.
void check_frames(Ctx &c, int r, uint32_t cnt, const uint8_t *buf, uint32_t room,
                  const vezor_frame_info_t &fi)
{
    if (r > (int)cnt)
        return c.check(say("count: ", r, " frames for a request of ", cnt));
    if (r < 0 && !known_code(r))
        return c.check(say("unexpected code: a frame request returned ", r));
    if (r < 1 || !buf)
        return;
    const std::string e = check_info(c.s.dev, fi);
    if (!e.empty())
        return c.check(e);
    if ((uint64_t)fi.frame_size * (uint64_t)r > room)
        return c.check(say("count: ", r, " frames of ", fi.frame_size, " bytes in ", room));
    for (int i = 0; i < r && c.s.dev.is_replay(); i++)
        if (!c.s.dev.recorded(buf + (size_t)i * fi.frame_size, fi.frame_size))
            return c.check(say("frame content: frame ", i + 1, " of ", r, " is no recorded frame"));
    c.last.info = fi;
    c.last.raw.assign(buf, buf + fi.frame_size);
}

// On a steady device a frame request finds capture running: it starts
// capture when it is stopped, opening the caller's record when closed.
void keep_capturing(Ctx &c)
{
    if (!c.s.steady || vezor_cap_is_ongoing(c.dev))
        return;
    if (!vezor_cap_start(c.dev) && c.dev == &c.s.rec && vezor_dev_open(c.dev) == c.dev)
        vezor_cap_start(c.dev);
}

// Runs a frame request whose callbacks follow plan p on this thread; on a
// steady device mostly as its one requester, which keeps capture running.
template <class F> int request(Ctx &c, Plan p, F call)
{
    std::unique_lock<std::mutex> one(c.s.requester, std::defer_lock);
    if (c.s.steady && !c.excl && c.r->percent(95)) {
        one.lock();
        keep_capturing(c);
    }
    c.req_dev = c.dev;
    c.plan = p;
    c.closed_in_cb = c.frdy_ran = false;
    c.cb_calls = 0;
    const int r = call();
    c.req_dev = nullptr;
    c.plan = Plan::none;
    return r;
}

// ---- callbacks ----

void cb_calls(Ctx &c, vezor_dev_t *dev, const vezor_frame_t *f);

// A callback of dev: on the thread whose request runs it, not called again
// after it unregistered itself (t), then the plan.
bool cb_enter(Ctx *c, vezor_dev_t *dev, CbTrack Slot::*t, const char *which)
{
    if (!c || c->req_dev != dev) {
        if (c)
            c->check(say("callback: the ", which, " callback ran outside a request of its device"));
        return false;
    }
    c->cb_calls++;
    CbTrack &tr = c->s.*t;
    if (tr.unreg_at.load() == tr.epoch.load())
        c->check(say("unregistered callback called: the ", which,
                     " callback unregistered itself and was called again"));
    return true;
}

// A close, open or reset from a callback, timed (it returns promptly, done
// or refused) and counted under 'kind'; the watchdog names it meanwhile.
// call returns whether it did what it was asked.
template <class F> void from_cb(Ctx &c, const char *kind, F call)
{
    c.run.dog->step(c.dog_slot, kind);
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = call();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c.run.dog->step(c.dog_slot, nullptr);
    c.run.tally.add(kind, ok, s);
    if (s >= k_cb_call_limit_s)
        c.check(say("call from a callback: ", kind, " took ", s, " s"));
}

// Now and then a closer is asked to close the caller's record that the
// callback's request works on: an ordinary close under way (waiting for
// the request, or for a close handed to it) while the callback goes on.
void ask_closer(Ctx &c, vezor_dev_t *dev)
{
    if (dev == &c.s.rec && c.r->percent(50))
        c.run.closers.ask(&c.s, k_patience);
}

// Closes the record the callback's device works on (the request carries
// the close out when it returns).
void close_own(Ctx &c, vezor_dev_t *dev)
{
    from_cb(c, "in cb: close own", [&] {
        vezor_dev_close(dev);
        return true;
    });
    c.closed_in_cb = true;
    ask_closer(c, dev);
}

// The device a callback acts on: one whose callback acts on this one at
// the same time (closes, reopens, resets or opens it) when one comes soon,
// else any other. Only the caller's records: a URI record may be freed
// under another device's threads.
Slot &partner(Ctx &c)
{
    Slot *p = c.run.meeting.meet(&c.s, k_patience);
    c.run.tally.add("in cb: meet a partner", p != nullptr);
    if (p)
        return *p;
    const auto &all = c.run.slots;
    Slot *t = all[c.r->below((uint32_t)all.size() - 1)].get();
    return t == &c.s ? *all.back() : *t;
}

void close_other(Ctx &c, Slot &t)
{
    from_cb(c, "in cb: close other", [&] {
        t.close_from_outside();
        return true;
    });
}

// An open from a callback: the record opened, or refused (null).
bool open_from_cb(Ctx &c, vezor_dev_t *rec)
{
    vezor_dev_t *d = vezor_dev_open(rec);
    if (d && d != rec)
        c.check("open from a callback: the open gave another record back");
    return d == rec;
}

// Opens another device's caller record: opened, or refused at once (the
// record is closing, its close is handed to a request, its driver row
// still serves a record being closed); the record is the other device's
// either way.
void open_other(Ctx &c, Slot &t)
{
    std::unique_lock<std::mutex> uri(t.uri_reopen, std::try_to_lock);
    if (!uri)
        return;
    from_cb(c, "in cb: open other",
            [&] { return t.from_outside([&] { return open_from_cb(c, &t.rec); }); });
}

// After its own close: a reset (of a kind every device takes harmlessly)
// or an open of another device's caller record, meeting a callback that
// does the same to this one, or (a replay, the guard exclusive) an open of
// the device's spare record, whose driver row the close handed to this
// request still holds.
void after_own_close(Ctx &c)
{
    const uint32_t what = c.r->below(100);
    if (what < 20 && c.excl && c.s.dev.is_replay() && c.dev == &c.s.rec) {
        from_cb(c, "in cb: open spare", [&] { return c.spare_open = open_from_cb(c, &c.s.spare); });
        return;
    }
    Slot &t = partner(c);
    if (what < 60) {
        static const vezor_dev_rst_e targets[] = {DEV_RST_DEV, DEV_RST_CAM0};
        const vezor_dev_rst_e tgt = c.r->pick(targets);
        from_cb(c, "in cb: reset other",
                [&] { return t.from_outside([&] { return vezor_dev_reset(&t.rec, tgt); }); });
    } else {
        open_other(c, t);
    }
}

void cb_plan(Ctx &c, vezor_dev_t *dev, CbTrack Slot::*t, bool frdy, const vezor_frame_t *f)
{
    const bool due = !c.closed_in_cb && c.cb_calls >= c.close_at;
    switch (c.plan) {
    case Plan::calls:
        cb_calls(c, dev, f);
        break;
    case Plan::unregister: {
        CbTrack &tr = c.s.*t;
        const uint64_t at = tr.before_unregister();
        if (frdy)
            vezor_cap_set_callback_on_frame_ready(dev, nullptr);
        else
            vezor_cap_set_callback_on_error(dev, nullptr);
        // Refused (the device is closing): still registered.
        vezor_cap_cfg_t cfg;
        std::memset(&cfg, 0xCC, sizeof cfg);
        vezor_cap_config_get(dev, &cfg);
        tr.unregistered(at, frdy ? cfg.on_frame_ready == nullptr : cfg.on_error == nullptr);
        break;
    }
    case Plan::close:
        if (due)
            close_own(c, dev); // takes effect when the request returns
        break;
    case Plan::close_other:
        if (due) {
            close_other(c, partner(c));
            c.closed_in_cb = true;
        }
        break;
    case Plan::reopen_other:
        // Two such callbacks close each other's record and open it again
        // while both are inside.
        if (due) {
            c.closed_in_cb = true;
            ask_closer(c, dev);
            Slot &o = partner(c);
            close_other(c, o);
            open_other(c, o);
        }
        break;
    case Plan::close_then:
        if (due) {
            close_own(c, dev);
            after_own_close(c);
        }
        break;
    case Plan::none:
        break;
    }
}

void on_frame(vezor_dev_t *dev, vezor_frame_t *f)
{
    Ctx *c = tl_ctx;
    if (!cb_enter(c, dev, &Slot::frdy, "frame-ready"))
        return;
    c->frdy_ran = true;
    if (!f || !f->frame_data)
        return c->check("callback: a frame-ready callback without a frame");
    c->check(check_info(c->s.dev, f->frame_info));
    if (c->s.dev.is_replay() &&
        !c->s.dev.recorded(static_cast<const uint8_t *>(f->frame_data), f->frame_info.frame_size))
        c->check("frame content: the frame-ready callback's frame is no recorded frame");
    cb_plan(*c, dev, &Slot::frdy, true, f);
}

bool on_error(vezor_dev_t *dev, int32_t code, void *)
{
    Ctx *c = tl_ctx;
    if (!cb_enter(c, dev, &Slot::err, "error"))
        return true;
    if (code != VEZOR_ERR_CAP_FRAME_DISCARD && !known_code(code))
        c->check(say("unexpected code: the error callback got ", code));
    cb_plan(*c, dev, &Slot::err, false, nullptr);
    return !c->r->percent(c->s.steady ? 2 : 20); // false stops capture
}

// Registers (or unregisters) one callback, tracked by t.
template <class F> void set_cb(CbTrack &t, bool on, F set)
{
    if (on)
        t.begin();
    set();
    if (on)
        t.end();
}

void set_frdy(Ctx &c, bool on)
{
    set_cb(c.s.frdy, on,
           [&] { vezor_cap_set_callback_on_frame_ready(c.dev, on ? on_frame : nullptr); });
}

void set_err(Ctx &c, bool on)
{
    set_cb(c.s.err, on, [&] { vezor_cap_set_callback_on_error(c.dev, on ? on_error : nullptr); });
}

// A callback calling back in: frame requests are refused; getters on its
// frame, parameters, filters, lens and capture state work as anywhere.
void cb_calls(Ctx &c, vezor_dev_t *dev, const vezor_frame_t *f)
{
    vezor_dev_t *outer = c.dev;
    c.dev = dev;
    std::vector<uint8_t> buf(c.s.room);
    vezor_frame_t fr;
    const int n1 = vezor_cap_get_frames(dev, 1, buf.data(), c.s.room, &fr);
    const int n2 = vezor_cap_get_frame(dev, buf.data(), c.s.room, &fr);
    const bool n3 = vezor_cap_snapshot(dev, buf.data(), c.s.room, &fr);
    if (n1 != -1 || n2 != -1 || n3)
        c.check(say("nested request: from a callback, get_frames ", n1, ", get_frame ", n2,
                    ", snapshot ", n3, "; -1, -1, false expected"));
    if (f && c.r->percent(60)) {
        Grab g;
        g.info = f->frame_info;
        const uint8_t *p = static_cast<const uint8_t *>(f->frame_data);
        g.raw.assign(p, p + f->frame_info.frame_size);
        std::vector<uint16_t> out;
        decode(c, g, vezor_frame_get_dist_u16, U16Kind::dist, out);
    }
    vezor_param_item_t it = item(PARAM_FRAME_RATE, 4);
    if (c.r->percent(50)) {
        it.param_val.frame_rate.fps = (uint32_t)c.r->in(c.s.steady ? 20 : 5, 30);
        vezor_param_batch_set(dev, &it, 1);
    } else {
        vezor_param_batch_get(dev, &it, 1);
    }
    vezor_filter_args_u a;
    std::memset(&a, 0, sizeof a);
    a.min_amp = (uint16_t)c.r->below(200);
    if (c.r->percent(50))
        vezor_filter_enable(dev, VEZOR_FILTER_ID_AMP, &a, 0);
    else
        vezor_filter_disable(dev, VEZOR_FILTER_ID_AMP);
    const bool outer_ok = c.ok;
    op_lens_get(c);
    c.ok = outer_ok;
    vezor_cap_is_ongoing(dev);
    if (c.r->percent(c.s.steady ? 1 : 5))
        vezor_cap_stop(dev);
    c.dev = outer;
}

// ---- the calls ----

const Plan k_plans[] = {Plan::none, Plan::calls, Plan::calls, Plan::unregister};

void op_frames(Ctx &c)
{
    const uint32_t cnt = (uint32_t)c.r->in(1, 3);
    if (c.r->percent(40))
        set_frdy(c, c.r->percent(80));
    if (c.r->percent(20))
        set_err(c, c.r->percent(80));
    const bool with_buf = c.r->percent(90);
    std::vector<uint8_t> buf((size_t)cnt * c.s.room);
    vezor_frame_t fr;
    std::memset(&fr, 0, sizeof fr);
    const int r = request(c, c.r->pick(k_plans), [&] {
        return vezor_cap_get_frames(c.dev, cnt, with_buf ? buf.data() : nullptr,
                                    (uint32_t)buf.size(), &fr);
    });
    check_frames(c, r, cnt, with_buf ? buf.data() : nullptr, (uint32_t)buf.size(), fr.frame_info);
    c.ok = r > 0;
}

// A frame request whose callback (at its first, second or third call; on a
// replay often after a seek to the end of the recording, so that it comes
// about the rewind) closes the device; or closes another device's caller
// record, or closes it and opens it again (two such callbacks of two
// devices meet to do it to each other's); or closes the device and then
// resets or opens another device's caller record (meeting a callback that
// does it to this one) or the device's spare record. A callback that
// closes the caller's record may ask a closer to close it too. The request
// returns as usual and the device is closed by then: a URI record is freed
// with it and the caller's record, closed, takes its place (its open must
// find the driver row free); the caller's record is opened again at once
// now and then. With the guard exclusive no other thread opens it again
// meanwhile, and the close is checked; with it shared (the caller's record
// only) another thread's open may race the close's teardown.
void op_frames_close(Ctx &c)
{
    Slot &s = c.s;
    static const Plan plans[] = {Plan::close,        Plan::close,      Plan::close_other,
                                 Plan::reopen_other, Plan::close_then, Plan::close_then};
    const Plan plan = c.r->pick(plans);
    const bool own = plan == Plan::close || plan == Plan::close_then;
    set_frdy(c, true);
    if (c.r->percent(50))
        set_err(c, true);
    if (s.dev.is_replay() && s.dev.n_frames > 2 && c.r->percent(50))
        vezor_cap_seek_frame(c.dev, (int)s.dev.n_frames - c.r->in(1, 2), VZ_SEEK_SET);
    vezor_cap_start(c.dev);
    const uint32_t cnt = (uint32_t)c.r->in(1, 3);
    c.close_at = (unsigned)c.r->in(1, (int32_t)cnt);
    std::vector<uint8_t> buf((size_t)cnt * s.room);
    vezor_frame_t fr;
    std::memset(&fr, 0, sizeof fr);
    const Quiet q(s);
    const int r = request(c, plan, [&] {
        return vezor_cap_get_frames(c.dev, cnt, buf.data(), (uint32_t)buf.size(), &fr);
    });
    check_frames(c, r, cnt, buf.data(), (uint32_t)buf.size(), fr.frame_info);
    if (c.spare_open) {
        vezor_dev_close(&s.spare);
        c.spare_open = false;
    }
    c.ok = c.closed_in_cb;
    if (!c.closed_in_cb || !own)
        return;
    if (c.frdy_ran && r < 1)
        c.check(say("deferred close: the request whose callback closed the device returned ", r));
    if (s.cur != &s.rec) {
        s.cur = &s.rec; // the URI record is gone with its device
        if (vezor_dev_open(&s.rec) != &s.rec)
            c.check("deferred close: the driver row is still taken after a callback closed its URI record");
        return;
    }
    // No other thread of the device opens the record meanwhile (nor, when
    // quiet, another device's callback). Another thread's close that came
    // first may still be carrying the close out.
    if (c.excl && q.still()) {
        vezor_dev_info_t info;
        auto open_now = [&] {
            return __atomic_load_n(&s.rec.handler, __ATOMIC_ACQUIRE) != nullptr ||
                   vezor_dev_get_info(&s.rec, &info);
        };
        if (open_now() && s.outside_closes.load() == 0 && open_now())
            c.check("deferred close: the device is still open after the request whose callback "
                    "closed it");
    }
    if ((s.steady || c.r->percent(50)) && vezor_dev_open(&s.rec) != &s.rec && c.excl)
        c.check("deferred close: an open right after a callback closed the device failed");
}

void op_poll(Ctx &c)
{
    vezor_frame_t fr;
    std::memset(&fr, 0, sizeof fr);
    std::vector<uint8_t> buf(c.s.room);
    const int r = request(c, c.r->pick(k_plans), [&] {
        return vezor_cap_get_frame(c.dev, buf.data(), (uint32_t)buf.size(), &fr);
    });
    check_frames(c, r, 1, buf.data(), (uint32_t)buf.size(), fr.frame_info);
    c.ok = r > 0;
}

void op_snapshot(Ctx &c)
{
    vezor_frame_t fr;
    std::memset(&fr, 0, sizeof fr);
    std::vector<uint8_t> buf(c.s.room);
    c.ok = request(c, c.r->pick(k_plans), [&] {
        return vezor_cap_snapshot(c.dev, buf.data(), (uint32_t)buf.size(), &fr) ? 1 : 0;
    });
    check_frames(c, c.ok ? 1 : 0, 1, buf.data(), (uint32_t)buf.size(), fr.frame_info);
}

void op_calib_fetch(Ctx &c)
{
    c.ok = request(c, Plan::none, [&] { return vezor_param_load_from_dev(c.dev) ? 1 : 0; });
}

void op_open(Ctx &c)
{
    std::unique_lock<std::mutex> uri(c.s.uri_reopen, std::defer_lock);
    if (c.dev != &c.s.rec)
        uri.lock();
    c.ok = vezor_dev_open(c.dev) == c.dev;
    if (!c.ok)
        c.check("open: an open of the device's own record failed");
}

// Holds the guard exclusive when the record is a URI record (freed by close).
void op_close(Ctx &c)
{
    vezor_dev_close(c.dev);
    if (c.dev != &c.s.rec)
        c.s.cur = &c.s.rec; // the URI record went with its device
    c.ok = true;
}

void op_close_open(Ctx &c)
{
    op_close(c);
    c.dev = c.s.cur;
    op_open(c);
}

// Replays: the device moves between the caller's record and a URI record.
void op_swap_record(Ctx &c)
{
    Slot &s = c.s;
    const Quiet q(s); // another device's callback may open the caller's record
    vezor_dev_close(s.cur);
    if (s.cur == &s.rec) {
        vezor_dev_t *u = vezor_dev_open_by_uri(s.dev.uri.c_str());
        c.ok = u != nullptr;
        if (u)
            s.cur = u;
        else if (q.still())
            c.check("open: an open by URI of a closed device failed");
        return;
    }
    s.cur = &s.rec;
    c.ok = vezor_dev_open(&s.rec) == &s.rec;
    if (!c.ok)
        c.check("open: the caller's record does not open after its URI record closed");
}

// On the emulated camera also a USB reset, which ends a running capture.
void op_reset(Ctx &c)
{
    static const vezor_dev_rst_e targets[] = {DEV_RST_DEV, DEV_RST_CAM0, DEV_RST_USB};
    c.ok = vezor_dev_reset(c.dev, targets[c.r->below(c.s.dev.is_replay() ? 2 : 3)]);
}

void op_cap_start(Ctx &c) { c.ok = vezor_cap_start(c.dev); }
void op_cap_stop(Ctx &c) { c.ok = vezor_cap_stop(c.dev); }
void op_is_ongoing(Ctx &c) { c.ok = vezor_cap_is_ongoing(c.dev); }

void op_callbacks(Ctx &c)
{
    set_frdy(c, c.r->percent(70));
    set_err(c, c.r->percent(70));
    c.ok = true;
}

// A configuration with our own replay name (or none) and the callbacks'
// registrations counted.
bool config_set(Ctx &c, vezor_cap_cfg_t cfg, bool record)
{
    std::string name;
    if (record) {
        name = c.r->pick(c.s.rec_names);
        cfg.fname_replay = &name[0];
    } else {
        cfg.fname_replay = nullptr;
    }
    if (cfg.on_frame_ready)
        c.s.frdy.begin();
    if (cfg.on_error)
        c.s.err.begin();
    const bool ok = vezor_cap_config_set(c.dev, &cfg);
    if (cfg.on_frame_ready)
        c.s.frdy.end();
    if (cfg.on_error)
        c.s.err.end();
    return ok;
}

void op_config_set(Ctx &c)
{
    vezor_cap_cfg_t cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.cache_frames_cnt = (uint32_t)c.r->in(2, 10);
    cfg.on_frame_ready = c.r->percent(60) ? on_frame : nullptr;
    cfg.on_error = c.r->percent(60) ? on_error : nullptr;
    cfg.en_fdev_rewind = c.r->percent(85) ? 1 : 0;
    c.ok = config_set(c, cfg, false);
}

void op_config_get(Ctx &c)
{
    vezor_cap_cfg_t cfg;
    std::memset(&cfg, 0xCC, sizeof cfg);
    vezor_cap_config_get(c.dev, &cfg);
    c.ok = cfg.cache_frames_cnt != 0xCCCCCCCCu;
    if (c.ok && (cfg.cache_frames_cnt < 2 || cfg.cache_frames_cnt > 10))
        c.check(say("capture configuration: a cache of ", cfg.cache_frames_cnt,
                    " frames, never set"));
}

// Recording on or off (into the run's folder), decoded images with it,
// frames saved by hand; the rest of the configuration kept.
void op_recording(Ctx &c)
{
    vezor_cap_cfg_t cfg;
    std::memset(&cfg, 0, sizeof cfg);
    vezor_cap_config_get(c.dev, &cfg);
    if (cfg.cache_frames_cnt < 2)
        cfg.cache_frames_cnt = 4;
    const bool on = c.r->percent(60);
    cfg.en_save_replay = on;
    cfg.en_save_dist_u16 = on && c.r->percent(20);
    cfg.en_save_gray_u16 = on && c.r->percent(20);
    cfg.en_save_manually = on && c.r->percent(15);
    c.ok = config_set(c, cfg, on);
}

void op_save_frame(Ctx &c)
{
    const Grab &g = c.frame();
    const int rc = vezor_cap_save_frame(c.dev, g.raw.data(), (uint32_t)g.raw.size(), &g.info);
    if (rc != 0 && rc != -1 && rc != -22 && rc != VEZOR_ERR_CAP_EOF && rc != VEZOR_ERR_CAP_ERROR)
        c.check(say("unexpected code: saving a frame returned ", rc));
    c.ok = rc == 0;
}

void op_seek(Ctx &c) { c.ok = vezor_cap_seek_frame(c.dev, c.r->in(-1, 20), c.r->in(0, 2)) >= 0; }

void op_trigger(Ctx &c)
{
    vezor_param_item_t it = item(PARAM_DEV_CAPTURE_CFG, 8);
    it.param_val.cap_cfg.mode = c.r->percent(c.s.steady ? 5 : 30) ? 1 : 0;
    it.param_val.cap_cfg.frames_per_trig = 1;
    c.ok = vezor_param_batch_set(c.dev, &it, 1);
}

void op_param_get(Ctx &c)
{
    const StressDevice &d = c.s.dev;
    vezor_param_item_t it[3] = {item(PARAM_MOD_FREQ, 4), item(PARAM_FRAME_FORMAT, 4),
                                item(PARAM_FRAME_RATE, 4)};
    const int n = c.r->in(1, 3);
    c.ok = vezor_param_batch_get(c.dev, it, n);
    if (!c.ok)
        return;
    const uint32_t f = it[0].param_val.mod_freq;
    bool f_ok = f == 0 || std::count(d.freqs.begin(), d.freqs.end(), f) > 0;
    for (const auto &p : d.freq_pairs)
        f_ok = f_ok || f == p.first;
    if (!f_ok)
        c.check(say("parameter: modulation frequency ", f, " Hz, never set"));
    const uint32_t fmt = it[1].param_val.frame_format.format & 0x7F;
    if (n > 1 && std::count(d.formats.begin(), d.formats.end(), fmt) == 0)
        c.check(say("parameter: frame format ", fmt, ", never set"));
}

void op_param_set(Ctx &c)
{
    const StressDevice &d = c.s.dev;
    vezor_param_item_t it;
    switch (c.r->below(d.imx ? 6 : 5)) {
    case 0:
        it = item(PARAM_FRAME_RATE, 4);
        it.param_val.frame_rate.fps = d.is_replay() && c.r->percent(10) ? 0 : (uint32_t)c.r->in(c.s.steady ? 20 : 5, 30);
        break;
    case 1:
        it = item(PARAM_INTG_TIME, 4);
        it.param_val.intg.intg_us = (uint16_t)c.r->in(100, 1500);
        break;
    case 2:
        it = item(PARAM_MOD_FREQ, 4);
        it.param_val.mod_freq = c.r->pick(d.freqs);
        break;
    case 3:
        it = item(PARAM_ROI, sizeof(vezor_param_roi_t));
        it.param_val.roi = c.r->pick(d.rois);
        break;
    case 4:
        it = item(PARAM_FRAME_FORMAT, 4);
        it.param_val.frame_format.format = c.r->pick(d.formats);
        break;
    default: {
        it = item(PARAM_DUAL_MOD_FREQ, 8);
        const auto &p = c.r->pick(d.freq_pairs);
        it.param_val.dual_freq.mod_freq0 = p.first;
        it.param_val.dual_freq.mod_freq1 = p.second;
    }
    }
    c.ok = vezor_param_batch_set(c.dev, &it, 1);
}

void op_filter(Ctx &c)
{
    const auto id = (vezor_filter_id_e)c.r->below(16); // 15: no filter, refused
    vezor_filter_args_u a;
    std::memset(&a, 0, sizeof a);
    a.raw = (uint32_t)c.r->next() & 0xFF;
    if (id == VEZOR_FILTER_ID_OFFSET) {
        a.offset_mm = (int16_t)c.r->in(-200, 200);
        a.scale_x1000 = (int16_t)(c.r->percent(50) ? 0 : c.r->in(900, 1100));
    } else if (id == VEZOR_FILTER_ID_DEPTH_FILTER) {
        a.depth_filter_mode = c.r->percent(50) ? 240 : 0;
        a.depth_filter_strength = (uint8_t)c.r->in(1, 100);
    } else if (id == VEZOR_FILTER_ID_HDR) {
        a.intg.intg_3d = 1000;
        a.intg.intg_3dhdr = 250;
    } else if (id == VEZOR_FILTER_ID_SPORT_MODE) {
        a.sport_mode = (uint8_t)c.r->below(4);
    }
    const int rc = c.r->percent(65) ? vezor_filter_enable(c.dev, id, &a, 0)
                                    : vezor_filter_disable(c.dev, id);
    if (rc != 0 && rc != -1)
        c.check(say("unexpected code: a filter switch returned ", rc));
    c.ok = rc == 0;
}

void op_use_case(Ctx &c)
{
    vezor_use_case_info_t list[4];
    std::memset(list, 0, sizeof list);
    const int cnt = c.r->in(1, 4);
    int rc;
    switch (c.r->below(3)) {
    case 0:
        rc = vezor_use_case_list(c.dev, list, cnt);
        if (rc < -1 || rc > cnt)
            c.check(say("count: ", rc, " use cases listed into room for ", cnt));
        break;
    case 1:
        rc = vezor_get_cur_use_case(c.dev, list);
        break;
    default:
        rc = vezor_use_case_set_uid(c.dev, c.r->in(-1, 3));
    }
    c.ok = rc >= 0;
}

// Set, then read back under the exclusive guard: the switches just set
// (unless another device's callback reopened the record meanwhile).
void op_lens_cfg(Ctx &c)
{
    const vezor_lens_calib_cfg_t cfg = {(uint8_t)c.r->below(2), (uint8_t)c.r->below(2),
                                        (uint8_t)(c.r->percent(20) ? 1 : 0)};
    const Quiet q(c.s);
    vezor_lens_calib_config_set(c.dev, &cfg);
    const vezor_lens_calib_cfg_t *got = vezor_lens_calib_config_get(c.dev);
    c.ok = got != nullptr;
    if (got && std::memcmp(got, &cfg, sizeof cfg) != 0 && q.still())
        c.check("lens configuration: read back other switches than were set");
}

void op_info(Ctx &c)
{
    vezor_dev_info_t info;
    std::memset(&info, 0, sizeof info);
    c.ok = vezor_dev_get_info(c.dev, &info) != nullptr;
    if (c.ok && (info.cap.max_frame_width != c.s.dev.w || info.cap.max_frame_height != c.s.dev.h))
        c.check(say("device information: ", info.cap.max_frame_width, "x",
                    info.cap.max_frame_height, " for a ", c.s.dev.w, "x", c.s.dev.h, " camera"));
    char buf[320];
    if (vezor_dev_get_uri(c.dev, buf, sizeof buf) &&
        std::strncmp(buf, c.s.dev.is_replay() ? "file://" : "usb://", 6) != 0)
        c.check(say("device information: URI ", buf));
    vezor_lens_param_filename(c.dev, buf, sizeof buf, c.r->percent(50), c.r->percent(50));
}

// Register writes and reads beside the other calls, on registers no frame
// depends on.
void op_regs(Ctx &c)
{
    uint32_t v[4], back[4];
    const uint16_t n = (uint16_t)c.r->in(1, 4);
    for (uint16_t i = 0; i < n; i++)
        v[i] = (uint32_t)c.r->next();
    const vezor_dev_reg_e tgt = c.r->percent(50) ? DEV_REG_CAM1 : DEV_REG_IR_0;
    const uint32_t base = 0x200 + 8 * c.r->below(4);
    c.ok = vezor_reg_batch_write(c.dev, tgt, base, v, n);
    if (c.r->percent(50))
        c.ok = vezor_reg_batch_read(c.dev, tgt, base, back, n) && c.ok;
}

// Binary transfers of the emulated camera, with capture stopped as the
// calls ask (the guard exclusive: no other thread of the device starts it
// meanwhile); other devices' calls run beside. An image written and read
// back in one go comes back byte for byte (with no reopen by another
// device's callback between).
void op_transfer(Ctx &c)
{
    const Quiet q(c.s);
    vezor_cap_stop(c.dev);
    std::string up = c.who;
    std::replace_if(up.begin(), up.end(), [](char ch) { return !std::isalnum((unsigned char)ch); }, '_');
    up = c.run.scratch_dir + "/up_" + up + ".bin";
    int rc;
    bool wrote = false;
    switch (c.r->below(3)) {
    case 0:
        rc = vezor_firmware_upgrade(c.dev, BIN_DATA_TYPE_TFC, (uint16_t)c.run.fw_version++,
                                    c.run.bin_file.c_str());
        wrote = rc == 1;
        break;
    case 1:
        rc = vezor_data_download(c.dev, c.run.bin_file.c_str(), BIN_DATA_TYPE_TFC,
                                 (uint16_t)c.run.fw_version++, c.r->below(0x10000));
        wrote = rc == 1;
        break;
    default:
        rc = vezor_data_upload(c.dev, c.r->percent(50) ? BIN_DATA_TYPE_TFC : BIN_DATA_TYPE_CALIB,
                               up.c_str());
    }
    if (rc != 1 && rc != -1)
        c.check(say("unexpected code: a binary transfer returned ", rc));
    c.ok = rc == 1;
    if (wrote && vezor_data_upload(c.dev, BIN_DATA_TYPE_TFC, up.c_str()) == 1 &&
        read_bytes(up) != read_bytes(c.run.bin_file) && q.still())
        c.check("transfer: the image read back is not the one written");
}

void op_palette(Ctx &c)
{
    const uint32_t v = c.r->below(70);
    c.ok = vezor_cmap_palette_set((vezor_cmap_palette_e)v);
    if (c.ok != (v < 64))
        c.check(say("palette: selecting palette ", v, " returned ", c.ok));
    if ((uint32_t)vezor_cmap_palette_get() >= 64)
        c.check("palette: the selected palette is no palette");
}

enum Lock { shared, exclusive, uri_exclusive };
enum Where { any, replay, usb };

// weight: how often among the calls of a device; calm: the same on a
// steady device, where capture is to run most of the time.
struct Op {
    const char *name;
    unsigned weight, calm;
    Lock lock;
    Where where;
    void (*run)(Ctx &);
};

const Op k_ops[] = {
    {"open", 12, 4, shared, any, op_open},
    {"close", 12, 1, uri_exclusive, any, op_close},
    {"close_open", 8, 1, uri_exclusive, any, op_close_open},
    {"swap_record", 4, 1, exclusive, replay, op_swap_record},
    {"reset", 4, 2, shared, any, op_reset},
    {"cap_start", 24, 8, shared, any, op_cap_start},
    {"cap_stop", 16, 1, shared, any, op_cap_stop},
    {"cap_is_ongoing", 8, 8, shared, any, op_is_ongoing},
    {"cap_config_set", 12, 2, shared, any, op_config_set},
    {"cap_config_get", 8, 8, shared, any, op_config_get},
    {"callbacks", 12, 8, shared, any, op_callbacks},
    {"trigger_mode", 4, 1, shared, any, op_trigger},
    {"recording", 8, 2, shared, any, op_recording},
    {"frames", 32, 80, shared, any, op_frames},
    {"frames_close_in_cb", 4, 2, exclusive, any, op_frames_close},
    {"frames_close_in_cb_shared", 4, 2, uri_exclusive, any, op_frames_close},
    {"frame_poll", 16, 24, shared, any, op_poll},
    {"snapshot", 8, 8, shared, any, op_snapshot},
    {"seek", 8, 8, shared, replay, op_seek},
    {"save_frame", 4, 4, shared, any, op_save_frame},
    {"get_u16", 24, 24, shared, any, op_get_u16},
    {"get_f32", 16, 16, shared, any, op_get_f32},
    {"raw_planes", 8, 8, shared, any, op_raw_planes},
    {"pcl", 12, 12, shared, any, op_pcl},
    {"cmap", 8, 8, shared, any, op_cmap},
    {"lens_apply", 8, 8, shared, any, op_lens_apply},
    {"lens_get", 8, 8, shared, any, op_lens_get},
    {"lens_cfg", 4, 4, exclusive, any, op_lens_cfg},
    {"param_get", 12, 12, shared, any, op_param_get},
    {"param_set", 16, 12, shared, any, op_param_set},
    {"filter", 16, 12, shared, any, op_filter},
    {"use_case", 8, 4, shared, any, op_use_case},
    {"info", 8, 8, shared, any, op_info},
    {"regs", 6, 6, shared, any, op_regs},
    {"transfer", 3, 1, exclusive, usb, op_transfer},
    {"calib_fetch", 4, 2, shared, usb, op_calib_fetch},
    {"palette", 4, 4, shared, any, op_palette},
};

// Runs op on the slot's current record under the guard it needs.
void run_op(Ctx &c, const Op &op)
{
    bool excl = op.lock == exclusive;
    for (;;) {
        c.s.guard.lock(excl);
        if (op.lock == uri_exclusive && !excl && c.s.cur != &c.s.rec) {
            c.s.guard.unlock();
            excl = true;
            continue;
        }
        c.dev = c.s.cur;
        c.excl = excl;
        op.run(c);
        c.s.guard.unlock();
        return;
    }
}

void thread_main(StressRun &run, Slot &s, unsigned di, unsigned ti, unsigned slot_id)
{
    Ctx c{run, s, s.dev.name + "/t" + std::to_string(ti)};
    c.dog_slot = slot_id;
    tl_ctx = &c;
    std::vector<const Op *> ops;
    uint32_t total = 0;
    for (const Op &op : k_ops) {
        if ((op.where == any || (op.where == replay) == s.dev.is_replay()) &&
            !run.skip.count(op.name)) {
            ops.push_back(&op);
            total += s.steady ? op.calm : op.weight;
        }
    }
    for (uint64_t round = 0;; round++) {
        if (run.prm.seconds > 0 ? std::chrono::steady_clock::now() >= run.end
                                : round >= run.prm.rounds)
            break;
        Rng r(stress_seed(run.prm.seed, di, ti, round));
        uint32_t at = r.below(total);
        const Op *op = ops.front();
        for (const Op *o : ops) {
            const unsigned w = s.steady ? o->calm : o->weight;
            if (at < w) {
                op = o;
                break;
            }
            at -= w;
        }
        c.r = &r;
        c.op = op->name;
        c.ok = false;
        run.dog->enter(slot_id, c.who.c_str(), op->name);
        const auto t0 = std::chrono::steady_clock::now();
        run_op(c, *op);
        const auto t1 = std::chrono::steady_clock::now();
        run.dog->leave(slot_id);
        run.tally.add(op->name, c.ok, std::chrono::duration<double>(t1 - t0).count());
    }
    tl_ctx = nullptr;
}

// A closer: closes the caller's records that callbacks ask it to close.
void closer_main(StressRun &run, unsigned slot_id, std::string who)
{
    while (Slot *s = run.closers.next()) {
        run.dog->enter(slot_id, who.c_str(), "close of a device whose callback closes");
        const auto t0 = std::chrono::steady_clock::now();
        s->close_from_outside();
        const auto t1 = std::chrono::steady_clock::now();
        run.dog->leave(slot_id);
        run.tally.add("closer: close", true, std::chrono::duration<double>(t1 - t0).count());
    }
}

// ---- the test ----

class ApiStress : public UsbLibTest {
protected:
    // Warnings too: a close that gave up waiting for calls says so.
    ApiStress() : UsbLibTest(LOG_LEVEL_WARN, "prefix/") {}
    std::string failure_log() override
    {
        const std::string t = log_text();
        return t.size() > 8000 ? "... " + t.substr(t.size() - 8000) : t;
    }

    // One frame of the device, with capture started and stopped around it.
    static Grab grab(vezor_dev_t *dev)
    {
        Grab g;
        std::vector<uint8_t> buf(8u << 20);
        vezor_cap_cfg_t cfg;
        std::memset(&cfg, 0, sizeof cfg);
        cfg.cache_frames_cnt = 4;
        cfg.en_fdev_rewind = 1;
        vezor_frame_t f;
        if (!vezor_cap_config_set(dev, &cfg) || !vezor_cap_start(dev))
            return g;
        for (int tries = 0; tries < 50 && !g.ok(); tries++)
            if (vezor_cap_get_frames(dev, 1, buf.data(), (uint32_t)buf.size(), &f) == 1) {
                g.info = f.frame_info;
                g.raw.assign(buf.begin(), buf.begin() + f.frame_info.frame_size);
            }
        vezor_cap_stop(dev);
        return g;
    }

    void add_usb_camera()
    {
        auto cam = std::make_unique<emucam::EpcCamera>("EMU-M1-A", 2);
        cam->set_plane(k_usb_plane_mm, k_usb_amp);
        cam->frames_per_start = 2; // rendered at every start: starts are many
        emucam::DeviceSpec spec;
        spec.product = "EMU-M1-A";
        cam_ = &add_camera(spec, std::move(cam));
    }

    // The caller's record of a device, opened; a frame of it for the getters.
    void prepare(Slot &s, unsigned idx)
    {
        if (s.dev.is_replay()) {
            s.fname = s.dev.uri.substr(7);
            s.rec.if_info.type = DEV_IF_FILE;
            s.rec.if_info.info.fil.fname = &s.fname[0];
            s.rec.init_flag = 1;
            s.spare.if_info = s.rec.if_info;
            s.spare.init_flag = 1;
        } else {
            ASSERT_EQ(vezor_dev_list(&s.rec, 1), 1);
        }
        ASSERT_EQ(vezor_dev_open(&s.rec), &s.rec) << s.dev.name;
        ASSERT_EQ(stress_scene_check(&s.rec, s.dev), "") << s.dev.name;
        s.ref = grab(&s.rec);
        ASSERT_TRUE(s.ref.ok()) << s.dev.name;
        ASSERT_EQ(check_info(s.dev, s.ref.info), "") << s.dev.name;
        ASSERT_TRUE(s.dev.recorded(s.ref.raw.data(), s.ref.raw.size())) << s.dev.name;
        s.room = (uint32_t)s.ref.raw.size();
        for (unsigned k = 0; k < k_rec_files; k++)
            s.rec_names.push_back(
                dir_.file("rec_" + std::to_string(idx) + "_" + std::to_string(k) + ".oni"));
    }

    // Every device closes; a fresh open of each finds its driver row free
    // and decodes the scene; every recording reads back.
    void finish(Slot &s)
    {
        const std::string who = s.dev.name + " at the end";
        if (s.cur != &s.rec)
            vezor_dev_close(s.cur);
        s.cur = &s.rec;
        vezor_dev_close(&s.rec);
        if (s.spare.handler) {
            run_->findings.add(who, "spare record: still open after its request returned");
            vezor_dev_close(&s.spare);
        }
        vezor_dev_info_t info;
        if (vezor_dev_get_info(&s.rec, &info))
            run_->findings.add(who, "close: the device is still open after its close");
        vezor_dev_t *d = s.dev.is_replay() ? vezor_dev_open_by_uri(s.dev.uri.c_str())
                                           : vezor_dev_open(&s.rec);
        if (!d) {
            run_->findings.add(who, "open: a fresh open fails after every thread left");
        } else {
            const std::string e = stress_scene_check(d, s.dev);
            if (!e.empty())
                run_->findings.add(who, e);
            vezor_dev_close(d);
        }
        for (const std::string &name : s.rec_names) {
            if (!file_exists(name))
                continue;
            const ReadBack rb = read_back(name);
            if (!rb.opened) {
                run_->findings.add(who, "recording: " + name + " does not read back");
                continue;
            }
            auto it = rb.frames.find("VZ_REPLAY");
            for (size_t i = 0; it != rb.frames.end() && i < it->second.size(); i++) {
                const std::string &f = it->second[i];
                if (!s.dev.recorded(reinterpret_cast<const uint8_t *>(f.data()), f.size())) {
                    run_->findings.add(who, say("recording: frame ", i + 1, " of ", name,
                                                " is no frame the device delivered"));
                    break;
                }
            }
        }
    }

    std::unique_ptr<StressRun> run_;
};

TEST_F(ApiStress, RandomCallsFromManyThreadsKeepEveryPromise)
{
    run_ = std::make_unique<StressRun>(StressParams::from_env(k_seed, k_rounds, k_threads));
    StressRun &run = *run_;
    if (const char *v = std::getenv("VZ_STRESS_SKIP")) {
        std::stringstream ss(v);
        for (std::string n; std::getline(ss, n, ',');)
            run.skip.insert(n);
    }
    std::printf("stress run: %s\n", run.prm.describe().c_str());
    // Binary transfers do not pause between their steps.
    struct NoSleep {
        NoSleep() { vz_bin_set_sleep_for_test([](uint32_t) {}); }
        ~NoSleep() { vz_bin_set_sleep_for_test(nullptr); }
    } no_sleep;
    run.bin_file = dir_.file("image.bin");
    Buf image(1500);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = (uint8_t)(i * 131 + 7);
    write_bytes(run.bin_file, image);
    run.scratch_dir = dir_.path();

    add_usb_camera();
    // The recording is made under another model code of the same driver, so
    // that its replay and the camera each have a driver row of their own.
    vezor_dev_t usb = {};
    cam([](emucam::Camera &c) { c.set_param(PARAM_INFO_PRODUCT, "EMU-M4-A", 8); });
    ASSERT_EQ(vezor_dev_list(&usb, 1), 1);
    ASSERT_EQ(vezor_dev_open(&usb), &usb);
    StressDevice with_params = stress_replay_usb_params(&usb, dir_.file("stress_usb_params.oni"));
    with_params.product = "EMU-M4-A";
    cam([](emucam::Camera &c) { c.set_param(PARAM_INFO_PRODUCT, "EMU-M1-A", 8); });
    // Capture runs most of the time on these.
    const std::set<std::string> steady = {"EPC replay", "IMX570 replay", "EPC USB recording"};
    for (StressDevice d : {stress_replay_epc(dir_), stress_replay_imx570(dir_),
                           stress_replay_imx_other(dir_), stress_usb_epc(), with_params}) {
        ASSERT_TRUE(d.w != 0) << d.name << ": its recording could not be written";
        run.slots.push_back(std::make_unique<Slot>(std::move(d)));
        run.slots.back()->steady = steady.count(run.slots.back()->dev.name) > 0;
    }
    for (unsigned i = 0; i < run.slots.size(); i++) {
        prepare(*run.slots[i], i);
        if (HasFatalFailure())
            return;
    }

    const unsigned per = run.prm.threads;
    const unsigned callers = (unsigned)run.slots.size() * per;
    run.dog = std::make_unique<Watchdog>(callers + k_closers + 1, k_hang_limit, run.prm.seed);
    const auto t0 = std::chrono::steady_clock::now();
    run.end = t0 + std::chrono::milliseconds((int64_t)(run.prm.seconds * 1000));
    std::vector<std::thread> threads, closers;
    for (unsigned di = 0; di < run.slots.size(); di++)
        for (unsigned ti = 0; ti < per; ti++)
            threads.emplace_back(thread_main, std::ref(run), std::ref(*run.slots[di]), di, ti,
                                 di * per + ti);
    for (unsigned k = 0; k < k_closers; k++)
        closers.emplace_back(closer_main, std::ref(run), callers + k, "closer " + std::to_string(k));
    for (auto &t : threads)
        t.join();
    run.closers.end();
    for (auto &t : closers)
        t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const unsigned last = callers + k_closers;
    run.dog->enter(last, "the end of the run", "closing and reopening every device");
    for (auto &s : run.slots)
        finish(*s);
    run.dog->leave(last);
    // A close waits for the calls inside the device up to its bound (20 s)
    // only when one of them waits for something that waits for a callback.
    const std::string log = log_text();
    if (const size_t n = count_of(log, "api wait timeout"))
        run.findings.add("the log", say("close timeout: ", n, " closes gave up waiting for calls "
                                                            "(\"api wait timeout\")"));

    std::printf("stress run: %s\n%" PRIu64 " calls in %.1f s (%.0f calls/s) on %zu devices x %u "
                "threads\n%s",
                run.prm.describe().c_str(), run.tally.total(), secs, run.tally.total() / secs,
                run.slots.size(), per, run.tally.table().c_str());
    EXPECT_EQ(run.findings.count(), 0u) << run.findings.summary();
}

} // namespace
