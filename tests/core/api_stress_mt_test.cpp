// A seeded random stress test of the public calls. Several threads per
// device call random public functions against replays of both sensor
// drivers' sample captures and an EPC camera on the emulated USB bus, and
// every result is checked against what the library promises:
//  - a getter that reports success wrote every pixel, with a value the
//    scene makes plausible (stress_check.h); a delivered frame is one of
//    the recorded frames, byte for byte; counts stay within what was asked;
//  - lifecycle calls on one record are serialised: an open of our own
//    record always gives it back, calls on a closed record fail cleanly;
//  - callbacks run on the requesting thread, may call any public function
//    of their device but a frame request (refused with -1), are read per
//    frame (one that unregistered itself is not called again), and a close
//    from a callback takes effect when the request that ran it returns;
//  - every call returns (a watchdog aborts with the seed after 120 s);
//  - at the end every device closes, its driver row is free (a fresh open
//    decodes the scene), every recording reads back, nothing leaks.
// Environment: VZ_STRESS_SEED, VZ_STRESS_ROUNDS (calls per thread),
// VZ_STRESS_SECONDS (run by duration instead), VZ_STRESS_THREADS (per
// device), VZ_STRESS_SKIP (comma-separated calls left out). Seed and
// rounds are fixed by default: what the run does is the same every time,
// only the interleaving varies.
#include <gtest/gtest.h>

#include <cinttypes>
#include <thread>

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

// Runs a frame request whose callbacks follow plan p on this thread.
template <class F> int request(Ctx &c, Plan p, F call)
{
    c.req_dev = c.dev;
    c.plan = p;
    c.closed_in_cb = c.frdy_ran = false;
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
    CbTrack &tr = c->s.*t;
    if (tr.unreg_at.load() == tr.epoch.load())
        c->check(say("unregistered callback called: the ", which,
                     " callback unregistered itself and was called again"));
    return true;
}

void cb_plan(Ctx &c, vezor_dev_t *dev, CbTrack Slot::*t, bool frdy, const vezor_frame_t *f)
{
    switch (c.plan) {
    case Plan::calls:
        cb_calls(c, dev, f);
        break;
    case Plan::unregister:
        if (frdy)
            vezor_cap_set_callback_on_frame_ready(dev, nullptr);
        else
            vezor_cap_set_callback_on_error(dev, nullptr);
        (c.s.*t).note_unregistered();
        break;
    case Plan::close:
        if (!c.closed_in_cb)
            vezor_dev_close(dev); // takes effect when the request returns
        c.closed_in_cb = true;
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
    return !c->r->percent(20); // false stops capture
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
        it.param_val.frame_rate.fps = (uint32_t)c.r->in(5, 30);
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
    if (c.r->percent(5))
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

// A frame request whose callback closes the device: the request returns as
// usual, then the device is closed; a URI record is freed with it and the
// caller's record, closed, takes its place (its open must find the driver
// row free). Holds the guard exclusive.
void op_frames_close(Ctx &c)
{
    set_frdy(c, true);
    if (c.r->percent(50))
        set_err(c, true);
    vezor_cap_start(c.dev);
    std::vector<uint8_t> buf(c.s.room);
    vezor_frame_t fr;
    std::memset(&fr, 0, sizeof fr);
    const int r = request(c, Plan::close, [&] {
        return vezor_cap_get_frames(c.dev, 1, buf.data(), (uint32_t)buf.size(), &fr);
    });
    check_frames(c, r, 1, buf.data(), (uint32_t)buf.size(), fr.frame_info);
    c.ok = c.closed_in_cb;
    if (!c.closed_in_cb)
        return;
    if (c.frdy_ran && r < 1)
        c.check(say("deferred close: the request whose callback closed the device returned ", r));
    Slot &s = c.s;
    if (s.cur != &s.rec) {
        s.cur = &s.rec; // the URI record is gone with its device
        if (vezor_dev_open(&s.rec) != &s.rec)
            c.check("deferred close: the driver row is still taken after a callback closed its URI record");
        return;
    }
    vezor_dev_info_t info;
    if (vezor_dev_get_info(&s.rec, &info))
        c.check("deferred close: the device is still open after the request whose callback closed it");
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
    vezor_dev_close(s.cur);
    if (s.cur == &s.rec) {
        vezor_dev_t *u = vezor_dev_open_by_uri(s.dev.uri.c_str());
        c.ok = u != nullptr;
        if (u)
            s.cur = u;
        else
            c.check("open: an open by URI of a closed device failed");
        return;
    }
    s.cur = &s.rec;
    c.ok = vezor_dev_open(&s.rec) == &s.rec;
    if (!c.ok)
        c.check("open: the caller's record does not open after its URI record closed");
}

void op_reset(Ctx &c)
{
    c.ok = vezor_dev_reset(c.dev, c.r->percent(50) ? DEV_RST_DEV : DEV_RST_CAM0);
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
    it.param_val.cap_cfg.mode = c.r->percent(30) ? 1 : 0;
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
        it.param_val.frame_rate.fps = d.is_replay() && c.r->percent(10) ? 0 : (uint32_t)c.r->in(5, 30);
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

// Set, then read back under the exclusive guard: the switches just set.
void op_lens_cfg(Ctx &c)
{
    const vezor_lens_calib_cfg_t cfg = {(uint8_t)c.r->below(2), (uint8_t)c.r->below(2),
                                        (uint8_t)(c.r->percent(20) ? 1 : 0)};
    vezor_lens_calib_config_set(c.dev, &cfg);
    const vezor_lens_calib_cfg_t *got = vezor_lens_calib_config_get(c.dev);
    c.ok = got != nullptr;
    if (got && std::memcmp(got, &cfg, sizeof cfg) != 0)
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

struct Op {
    const char *name;
    unsigned weight;
    Lock lock;
    Where where;
    void (*run)(Ctx &);
};

const Op k_ops[] = {
    {"open", 3, shared, any, op_open},
    {"close", 3, uri_exclusive, any, op_close},
    {"close_open", 2, uri_exclusive, any, op_close_open},
    {"swap_record", 1, exclusive, replay, op_swap_record},
    {"reset", 1, shared, any, op_reset},
    {"cap_start", 6, shared, any, op_cap_start},
    {"cap_stop", 4, shared, any, op_cap_stop},
    {"cap_is_ongoing", 2, shared, any, op_is_ongoing},
    {"cap_config_set", 3, shared, any, op_config_set},
    {"cap_config_get", 2, shared, any, op_config_get},
    {"callbacks", 3, shared, any, op_callbacks},
    {"trigger_mode", 1, shared, any, op_trigger},
    {"recording", 2, shared, any, op_recording},
    {"frames", 14, shared, any, op_frames},
    {"frames_close_in_cb", 1, exclusive, any, op_frames_close},
    {"frame_poll", 4, shared, any, op_poll},
    {"snapshot", 2, shared, any, op_snapshot},
    {"seek", 1, shared, replay, op_seek},
    {"save_frame", 1, shared, any, op_save_frame},
    {"get_u16", 6, shared, any, op_get_u16},
    {"get_f32", 4, shared, any, op_get_f32},
    {"raw_planes", 2, shared, any, op_raw_planes},
    {"pcl", 3, shared, any, op_pcl},
    {"cmap", 2, shared, any, op_cmap},
    {"lens_apply", 2, shared, any, op_lens_apply},
    {"lens_get", 2, shared, any, op_lens_get},
    {"lens_cfg", 1, exclusive, any, op_lens_cfg},
    {"param_get", 3, shared, any, op_param_get},
    {"param_set", 4, shared, any, op_param_set},
    {"filter", 4, shared, any, op_filter},
    {"use_case", 2, shared, any, op_use_case},
    {"info", 2, shared, any, op_info},
    {"calib_fetch", 1, shared, usb, op_calib_fetch},
    {"palette", 1, shared, any, op_palette},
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
        op.run(c);
        c.s.guard.unlock();
        return;
    }
}

void thread_main(StressRun &run, Slot &s, unsigned di, unsigned ti, unsigned slot_id)
{
    Ctx c{run, s, s.dev.name + "/t" + std::to_string(ti)};
    tl_ctx = &c;
    std::vector<const Op *> ops;
    uint32_t total = 0;
    for (const Op &op : k_ops)
        if ((op.where == any || (op.where == replay) == s.dev.is_replay()) && !run.skip.count(op.name)) {
            ops.push_back(&op);
            total += op.weight;
        }
    for (uint64_t round = 0;; round++) {
        if (run.prm.seconds > 0 ? std::chrono::steady_clock::now() >= run.end
                                : round >= run.prm.rounds)
            break;
        Rng r(stress_seed(run.prm.seed, di, ti, round));
        uint32_t at = r.below(total);
        const Op *op = ops.front();
        for (const Op *o : ops) {
            if (at < o->weight) {
                op = o;
                break;
            }
            at -= o->weight;
        }
        c.r = &r;
        c.op = op->name;
        c.ok = false;
        run.dog->enter(slot_id, c.who.c_str(), op->name);
        run_op(c, *op);
        run.dog->leave(slot_id);
        run.tally.add(op->name, c.ok);
    }
    tl_ctx = nullptr;
}

// ---- the test ----

class ApiStress : public UsbLibTest {
protected:
    ApiStress() : UsbLibTest(LOG_LEVEL_ERROR, "prefix/") {}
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
    if (const char *skip = std::getenv("VZ_STRESS_SKIP")) {
        std::stringstream ss(skip);
        for (std::string n; std::getline(ss, n, ',');)
            run.skip.insert(n);
    }
    std::printf("stress run: %s\n", run.prm.describe().c_str());

    add_usb_camera();
    for (StressDevice d : {stress_replay_epc(dir_), stress_replay_imx570(dir_),
                           stress_replay_imx_other(dir_), stress_usb_epc()}) {
        ASSERT_TRUE(d.w != 0) << d.name << ": its recording could not be written";
        run.slots.push_back(std::make_unique<Slot>(std::move(d)));
    }
    for (unsigned i = 0; i < run.slots.size(); i++) {
        prepare(*run.slots[i], i);
        if (HasFatalFailure())
            return;
    }

    const unsigned per = run.prm.threads;
    run.dog = std::make_unique<Watchdog>((unsigned)run.slots.size() * per + 1, k_hang_limit,
                                         run.prm.seed);
    const auto t0 = std::chrono::steady_clock::now();
    run.end = t0 + std::chrono::milliseconds((int64_t)(run.prm.seconds * 1000));
    std::vector<std::thread> threads;
    for (unsigned di = 0; di < run.slots.size(); di++)
        for (unsigned ti = 0; ti < per; ti++)
            threads.emplace_back(thread_main, std::ref(run), std::ref(*run.slots[di]), di, ti,
                                 di * per + ti);
    for (auto &t : threads)
        t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const unsigned last = (unsigned)run.slots.size() * per;
    run.dog->enter(last, "the end of the run", "closing and reopening every device");
    for (auto &s : run.slots)
        finish(*s);
    run.dog->leave(last);

    std::printf("stress run: %s\n%" PRIu64 " calls in %.1f s (%.0f calls/s) on %zu devices x %u "
                "threads\n%s",
                run.prm.describe().c_str(), run.tally.total(), secs, run.tally.total() / secs,
                run.slots.size(), per, run.tally.table().c_str());
    EXPECT_EQ(run.findings.count(), 0u) << run.findings.summary();
}

} // namespace
