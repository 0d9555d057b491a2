// Frame requests: the wait for ready frames, the dispatch that copies them to
// the caller (or a scratch buffer), the driver's frame information and raw
// hooks, and the frame-ready and error callbacks, all on the caller's thread.
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_cap.h"
#include "vz_cap_rec.h"
#include "vz_drv_call.h"
#include "vz_param_follow.h"

namespace {

// Time-out of a triggered capture: a trigger may take long to come.
constexpr uint32_t k_trig_timeout_ms = 31536000u;
constexpr uint32_t k_default_fps = 20;

uint32_t ready_count(vezor_dev_priv_t *p)
{
    return vz_stream_fetch_frames(p->stream, nullptr, 0, UINT32_MAX, nullptr, true);
}

// Lines of the steps below carry the name of the function they belong to.
constexpr char k_dispatch_fn[] = "_cap_handle_rdy_data";
constexpr char k_get_fn[] = "_vezor_cap_get_frames";

// The scratch buffer of one dispatch: at least 4 MiB, grown on demand,
// freed when the dispatch ends.
struct scratch_buf {
    uint8_t *buf = nullptr;
    uint32_t room = 0;
    scratch_buf() = default;
    scratch_buf(const scratch_buf &) = delete;
    scratch_buf &operator=(const scratch_buf &) = delete;
    ~scratch_buf() { std::free(buf); }

    // At least 'need' bytes; false when they cannot be had.
    bool reserve(uint32_t need)
    {
        if (need < VZ_CAP_SCRATCH_BYTES)
            need = VZ_CAP_SCRATCH_BYTES;
        if (buf && room >= need)
            return true;
        std::free(buf);
        room = 0;
        buf = static_cast<uint8_t *>(std::malloc(need));
        if (!buf)
            return false;
        room = need;
        return true;
    }
};

// Where one frame of a dispatch goes and what came of it.
struct frame_target {
    uint8_t *dst = nullptr; // null: the fetch drops the frame
    uint32_t room = 0;
    bool in_req = false;    // the frame counts for the waiting request
    bool to_buf = false;    // dst is the request's buffer
    uint32_t got = 0;       // bytes fetched into dst
    bool cut = false;       // the frame was cut to the room
};

// The callbacks as the configuration holds them now: read for each error
// and each frame, so that one unregistered or replaced (by the callback
// itself or another thread) is never called again.
vezor_cap_err_f current_on_error(vezor_dev_priv_t *p)
{
    pthread_mutex_lock(&p->rec_mutex);
    vezor_cap_err_f f = p->cap_cfg.on_error;
    pthread_mutex_unlock(&p->rec_mutex);
    return f;
}

vezor_cap_frdy_f current_on_frame_ready(vezor_dev_priv_t *p)
{
    pthread_mutex_lock(&p->rec_mutex);
    vezor_cap_frdy_f f = p->cap_cfg.on_frame_ready;
    pthread_mutex_unlock(&p->rec_mutex);
    return f;
}

// Hands the pending error to the error callback; one that returns false
// stops capture. The error is taken before the callback runs: a request
// the callback makes finds it reported already.
void report_pending_error(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    if (p->pending_err.load() == 0)
        return;
    const vezor_cap_err_f on_error = current_on_error(p);
    if (!on_error)
        return;
    const uint32_t arg = p->err_arg.load();
    const int32_t err = p->pending_err.exchange(0);
    if (err == 0)
        return;
    VZ_LOG_AS(k_dispatch_fn, LOG_LEVEL_TRACE, "TRC", "[%s]error cb invoke: %s\n",
              vezor_error_name(err));
    bool go;
    {
        vz_dev_callback_scope in_cb(dev, p);
        go = on_error(dev, err, reinterpret_cast<void *>((uintptr_t)arg));
    }
    if (!go) {
        VZ_LOG_AS(k_dispatch_fn, LOG_LEVEL_DEBUG, "DBG",
                  "[%s]error cb return false to stop capture\n");
        p->stop_req = 1;
        p->force_stop = 1;
    }
}

// Picks the target of the next frame, of 'frame_size' bytes: the request's
// buffer, else the scratch buffer when the frame-ready callback takes the
// frame, else none. False ends the dispatch.
bool pick_target(vezor_frame_req_t *req, bool to_callback, scratch_buf &scratch,
                 uint32_t frame_size, bool drain, frame_target &t)
{
    t.in_req = req && req->remaining > 0 && !req->full;
    if (t.in_req && req->pos) {
        if (frame_size <= req->room || req->remaining == req->requested) {
            t.dst = req->pos;
            t.room = req->room;
            t.to_buf = true;
        } else {
            // No room behind the frames delivered: the request ends
            // here rather than overwrite or cut what it holds.
            req->full = true;
            t.in_req = false;
            if (!drain)
                return false;
        }
    }
    if (!t.dst && to_callback) {
        if (!scratch.reserve(frame_size)) {
            VZ_LOG_AS(k_dispatch_fn, LOG_LEVEL_ERROR, "ERR", "[%s]malloc failed\n");
            return false;
        }
        t.dst = scratch.buf;
        t.room = scratch.room;
    }
    return true;
}

// Fetches the oldest ready frame into the target and has the driver fill
// the current frame information. False when no frame came.
bool fetch_frame(vezor_dev_priv_t *p, frame_target &t, vz_frame_desc_t &desc)
{
    if (vz_stream_fetch_frames(p->stream, t.dst, t.room, 1, &desc, false) == 0)
        return false;
    // The feeder may have pushed the peeked frame out meanwhile: what
    // counts is the frame fetched, cut to the room it had.
    t.got = t.dst ? (desc.frame_size < t.room ? desc.frame_size : t.room) : 0;
    t.cut = t.dst && t.got < desc.frame_size;
    vezor_frame_info_t fi;
    if (!vz_drv_frame_get_info(p, &fi, &desc, t.dst, t.got)) {
        VZ_LOG_AS(k_dispatch_fn, LOG_LEVEL_ERROR, "ERR",
                  "[%s] driver frame_get_info failed!\n");
        std::memset(static_cast<void *>(&fi), 0, sizeof fi);
    }
    if (t.cut)
        fi.frame_size = t.got; // never more than the bytes that are there
    vz_cur_info_set(p, fi);
    return true;
}

// Counts the frame for the request: its first-frame information, the
// buffer's position and room. False when the driver drops the frame, whose
// place the next frame takes.
bool count_for_request(vezor_dev_priv_t *p, vezor_frame_req_t *req, const frame_target &t,
                       const vz_frame_desc_t &desc)
{
    if (req->requested > 1 && t.dst) {
        vezor_frame_info_t fi = p->cur_info; // this thread is its only writer
        const int rc = vz_drv_frame_raw_proc(p, t.dst, t.got, 1, &fi);
        vz_cur_info_set(p, fi);
        if (rc == VZ_CAP_REFETCH)
            return false;
    }
    if (req->remaining == req->requested) {
        *req->first = p->cur_info;
        req->first_full_size = desc.frame_size;
    }
    if (t.to_buf) {
        req->used += t.got;
        if (t.cut) {
            req->cut = true;
            req->full = true; // nothing more fits behind it
        } else {
            req->pos += t.got;
            req->room -= t.got;
        }
    }
    req->remaining--;
    return true;
}

// The record and the bytes it points at are valid only during the callback.
void call_frame_ready(vezor_dev_t *dev, vezor_dev_priv_t *p, vezor_cap_frdy_f on_frame_ready,
                      uint8_t *data)
{
    vezor_frame_t fr;
    fr.frame_info = p->cur_info;
    fr.frame_data = data;
    unsigned idx = fr.frame_info.frame_idx;
    VZ_LOG_AS(k_dispatch_fn, LOG_LEVEL_TRACE, "TRC", "[%s]frdy cb invoke: %u,%u\n", idx, idx);
    int64_t t0 = vz_mono_us();
    {
        vz_dev_callback_scope in_cb(dev, p);
        on_frame_ready(dev, &fr);
    }
    int64_t dt = vz_mono_us() - t0;
    VZ_LOG_AS(k_dispatch_fn, LOG_LEVEL_DEBUG, "DBG", "[%s]frdy cb (%u,%u) spends: %d.%03u ms\n",
              idx, idx, (int)(dt / 1000), (unsigned)(dt % 1000));
}

// Hands the pending error to the error callback and ready frames to the
// request and the frame-ready callback. Runs only on the waiting caller's
// thread, which owns p->req.
void _cap_handle_rdy_data(vezor_dev_t *dev, vezor_dev_priv_t *p, uint32_t max_cnt,
                          bool drain)
{
    // A close handed to this request (by one of its callbacks, or by
    // another device's) ends it: no more frames, no more callbacks.
    if (p->closing)
        return;
    report_pending_error(dev, p);
    if (p->force_stop) {
        VZ_LOGT("[%s]error callback force cap to stop\n");
        return;
    }
    vezor_frame_req_t *req = p->req;
    if (max_cnt == 0 && !drain)
        return;

    scratch_buf scratch;
    uint32_t handled = 0;
    for (;;) {
        if (p->closing)
            break;
        if (!drain && (handled >= max_cnt || (req && (req->remaining == 0 || req->full))))
            break;
        // A peek with a target of no room: the descriptor without the bytes.
        vz_frame_desc_t peek;
        uint8_t none;
        if (vz_stream_fetch_frames(p->stream, &none, 0, 1, &peek, true) == 0)
            break;
        frame_target t;
        if (!pick_target(req, current_on_frame_ready(p) != nullptr, scratch, peek.frame_size,
                         drain, t))
            break;
        vz_frame_desc_t desc;
        if (!fetch_frame(p, t, desc))
            break;
        if (t.in_req && !count_for_request(p, req, t, desc))
            continue;
        const vezor_cap_frdy_f on_frame_ready = t.dst ? current_on_frame_ready(p) : nullptr;
        if (on_frame_ready)
            call_frame_ready(dev, p, on_frame_ready, t.dst);
        handled++;
    }
    VZ_LOGT("[%s]handle %u ready frames (reqmax: %d, rem: %d)\n", handled, (int)max_cnt,
            req ? (int)req->remaining : (int)max_cnt);
}

// Withdraws the request; the last-frame size follows the request's first frame.
void withdraw(vezor_dev_priv_t *p, const vezor_frame_info_t *local)
{
    p->req = nullptr;
    p->last_wh = (uint32_t)(uint16_t)local->width << 16 | (uint16_t)local->height;
}

// Asks a transport that sends on demand (a replay) for the next frame. A
// second request while one frame is still on its way would bring two frames
// to a request that keeps only the newest, losing a recorded frame: so a
// frame is asked for only when every frame asked for has been assembled.
void release_next(vezor_dev_priv_t *p)
{
    // Not while a start is under way: the transport's start forgets the
    // releases asked before it, and a forgotten one would never bring its
    // frame. The start wakes the waiting caller, who asks again.
    if (p->cap_state.load() != VZ_CAP_RUNNING)
        return;
    vz_stream_state_t st;
    vz_stream_get_state(p->stream, &st);
    if (p->rel_issued.load() > st.fr_assembled)
        return;
    p->rel_issued++;
    vezor_ll_cap_wait(&p->ll);
}

// The recording's automatic append of the delivered frames. The frames of
// this request still reach the caller when a write fails; the next request
// reports the failure.
void record_frames(vezor_dev_priv_t *p, const vezor_frame_req_t *req, uint32_t n)
{
    pthread_mutex_lock(&p->rec_mutex);
    if (vz_rec_save_frames(p, req->first, req->start, n, req->used) != 0)
        vz_rec_end_on_failure(p);
    pthread_mutex_unlock(&p->rec_mutex);
}

void follow_intg(vezor_dev_priv_t *p, const vezor_frame_info_t *local)
{
    if (!local->meta_size || local->meta_intg <= 1 || local->meta_intg == p->intg_us)
        return;
    vezor_param_item_t it;
    std::memset(static_cast<void *>(&it), 0, sizeof it);
    it.param_id = PARAM_INTG_TIME;
    it.param_val_len = k_intg_pair_len;
    vz_wr_u32le(&it.param_val.raw[0], local->meta_intg);
    vz_param_accept(p, it, vz_param_src::frame_meta);
}

// An error pending when the request starts ends it at once: the request
// takes the error and reports it; the error callback is for errors that
// arise during a request (one error, one report). One dispatch still hands
// over what is ready.
int end_on_pending_error(vezor_dev_t *dev, vezor_dev_priv_t *p, int32_t err, uint32_t cnt,
                         bool drain, const vezor_frame_info_t *local)
{
    _cap_handle_rdy_data(dev, p, cnt, drain);
    withdraw(p, local);
    return err;
}

// Whether capture was stopped since the request began (stop generation
// gen0): a stop, a close or a transport failure. A start right after the
// stop clears the stop request, but not this; a close that has begun never
// lets a request wait again.
bool stopped_since(vezor_dev_priv_t *p, uint32_t gen0)
{
    return p->stop_req.load() != 0 || p->stop_gen.load() != gen0 || p->closing.load() != 0;
}

// Waits until a frame is ready. False when the wait ends without one: a
// time-out of 0, a stop, or the deadline. True also when a start came
// since the transport was (not) asked for a frame: the caller goes round
// and asks again. The ready mutex is held only around the checks and the
// timed wait.
bool wait_ready(vezor_dev_t *dev, vezor_dev_priv_t *p, uint32_t timeout_ms,
                const struct timespec &deadline, uint32_t gen0)
{
    pthread_mutex_lock(&p->rdy_mutex);
    if (timeout_ms == 0 || stopped_since(p, gen0)) {
        pthread_mutex_unlock(&p->rdy_mutex);
        return false;
    }
    if (ready_count(p) > 0) {
        pthread_mutex_unlock(&p->rdy_mutex);
        return true;
    }
    const uint32_t started = p->start_gen.load();
    // A transport that releases data on demand may deliver from here: not
    // under the ready mutex. It is asked only while capture runs.
    pthread_mutex_unlock(&p->rdy_mutex);
    release_next(p);
    vz_cap_pause(VZ_PAUSE_WAIT_ASKED, dev);
    pthread_mutex_lock(&p->rdy_mutex);
    int rc = 0;
    if (!stopped_since(p, gen0) && ready_count(p) == 0 && p->start_gen.load() == started) {
        vz_cap_pause(VZ_PAUSE_WAIT_SLEEP, dev);
        rc = pthread_cond_timedwait(&p->rdy_cond, &p->rdy_mutex, &deadline);
    }
    pthread_mutex_unlock(&p->rdy_mutex);
    if (rc != 0) {
        VZ_LOG_AS(k_get_fn, LOG_LEVEL_INFO, "INF", "[%s] timeout ... (%s)\n", std::strerror(rc));
        return false;
    }
    return true;
}

// The last dispatch after the wait, the request's withdrawal and its result.
int end_after_wait(vezor_dev_t *dev, vezor_dev_priv_t *p, const vezor_frame_req_t &req,
                   int need, bool drain, const vezor_frame_info_t *local)
{
    if (p->cap_state != VZ_CAP_RUNNING) {
        VZ_LOG_AS(k_get_fn, LOG_LEVEL_TRACE, "TRC", "[%s]device is not capturing\n");
        _cap_handle_rdy_data(dev, p, req.remaining, drain);
        withdraw(p, local);
        return VEZOR_ERR_CAP_WRONG_STATE;
    }
    _cap_handle_rdy_data(dev, p, req.remaining, drain);
    withdraw(p, local);
    int result = need < 0 ? need : (int)(req.requested - req.remaining);
    // Capture ended under a waiting caller: it learns why now.
    int32_t err = p->pending_err.load();
    if (result == 0 && err < 0 && p->pending_err.compare_exchange_strong(err, 0))
        result = err;
    return result;
}

// Frames already in the caller's hands win over a failure; the error waits
// for the next request.
int prefer_delivered(vezor_dev_priv_t *p, int result, int need, uint32_t delivered)
{
    if (result >= 0 || need < 0 || delivered == 0)
        return result;
    if (result != VEZOR_ERR_CAP_WRONG_STATE) {
        int32_t zero = 0;
        p->pending_err.compare_exchange_strong(zero, result);
    }
    return (int)delivered;
}

// Hands the delivered frames' information to the caller and the batch to the
// driver. True when the driver rejects the batch, to be fetched again.
bool hand_over(vezor_dev_priv_t *p, const vezor_frame_req_t &req, uint32_t delivered,
               uint8_t *buf, uint32_t size, vezor_frame_info_t *info_out,
               vezor_frame_info_t *local)
{
    if (info_out)
        *info_out = *local;
    if (!buf)
        return false;
    if (!req.cut &&
        vz_drv_frame_raw_proc(p, buf, req.used, delivered, local) == VZ_CAP_REFETCH)
        return true;
    if (req.cut)
        VZ_LOG_AS(k_get_fn, LOG_LEVEL_WARN, "WRN",
                  "[%s]Buffer size %u too small to keep frame (size=%u)\n", size,
                  req.first_full_size);
    return false;
}

int _vezor_cap_get_frames(vezor_dev_t *dev, uint32_t cnt, uint8_t *buf, uint32_t size,
                          vezor_frame_info_t *info_out, uint32_t timeout_ms, bool drain)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    if (!p || p->open != 1 || cnt == 0) {
        vz_dev_note_closing(p);
        VZ_LOGD("[%s]Wrong params\n");
        return -1;
    }
    vezor_frame_info_t local;
    int result;
    for (;;) {
        std::memset(static_cast<void *>(&local), 0, sizeof local);
        int need = 0;
        if (buf) {
            need = vz_drv_need_data(p, buf, size, cnt, &local);
            if (need > 0) {
                if (info_out)
                    *info_out = local;
                VZ_LOGT("[%s]get %d frames (drv)\n", need);
                return need;
            }
        }
        struct timespec deadline = vz_deadline_after_ms(timeout_ms);
        VZ_LOGT("[%s]frame_num = %d, timeout_msec=%d\n", (int)cnt, (int)timeout_ms);

        vezor_frame_req_t req = {cnt, cnt, buf, buf ? size : 0, &local, buf, 0, 0, false, false};
        vz_cap_pause(VZ_PAUSE_REQ_BEGIN, dev);
        const uint32_t gen0 = p->stop_gen.load();
        p->req = &req;
        int32_t err = p->pending_err.load();
        if (err < 0 && p->pending_err.compare_exchange_strong(err, 0)) {
            result = end_on_pending_error(dev, p, err, cnt, drain, &local);
        } else {
            while (req.remaining > 0 && !req.full && !stopped_since(p, gen0)) {
                if (!wait_ready(dev, p, timeout_ms, deadline, gen0))
                    break;
                _cap_handle_rdy_data(dev, p, req.remaining, false);
            }
            result = end_after_wait(dev, p, req, need, drain, &local);
            // A poll that took the last ready frame (or found none) asks a
            // transport that sends on demand for the next one, so that the
            // next poll finds it: polled at the recorded rate, a replay
            // gives every frame, not every second one.
            if (timeout_ms == 0 && !p->stop_req && ready_count(p) == 0)
                release_next(p);
        }
        uint32_t delivered = req.requested - req.remaining;
        result = prefer_delivered(p, result, need, delivered);
        if (result > 0 && buf)
            record_frames(p, &req, delivered);
        if (delivered > 0 && hand_over(p, req, delivered, buf, size, info_out, &local) &&
            !p->closing)
            continue;
        break;
    }
    follow_intg(p, &local);
    VZ_LOGT("[%s]get %d frames\n", result);
    return result;
}

// A frame request from inside a callback of the same device would take over
// the request being dispatched: refused at once, the outer request keeps
// every frame it asked for.
bool nested_request(vezor_dev_priv_t *p, const char *fn)
{
    if (!vz_dev_thread_in(p, vz_dev_mark_kind::callback))
        return false;
    vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]refused: called from a callback of the same device\n",
           fn);
    return true;
}

// One frame request per device at a time: the dispatch hands frames to
// the one request the handle holds. A second caller is refused at once and
// the first keeps every frame it asked for. Held for the request's length.
class one_request {
public:
    one_request(vezor_dev_priv_t *p, const char *fn) : p_(p)
    {
        uint8_t idle = 0;
        held_ = p_->requesting.compare_exchange_strong(idle, 1);
        if (!held_)
            vz_log(0, LOG_LEVEL_ERROR, "ERR",
                   "[%s]refused: another thread is waiting for frames of this device\n", fn);
    }
    ~one_request()
    {
        if (held_)
            p_->requesting = 0;
    }
    one_request(const one_request &) = delete;
    one_request &operator=(const one_request &) = delete;
    bool held() const { return held_; }

private:
    vezor_dev_priv_t *p_;
    bool held_;
};

} // namespace

int vz_cap_get_frames_waiting(vezor_dev_t *dev, uint32_t cnt, uint8_t *buf, uint32_t size,
                              vezor_frame_t *frame, bool drain)
{
    vz_dev_api_scope in(dev);
    vezor_dev_priv_t *p = in.priv();
    if (!p || nested_request(p, "vezor_cap_get_frames"))
        return -1;
    one_request one(p, "vezor_cap_get_frames");
    if (!one.held())
        return -1;
    // Read once: a start on another thread may store the device's rate,
    // 0 included, between a test and a division.
    uint32_t fps = p->fps.load();
    if (fps == 0) {
        fps = k_default_fps;
        uint32_t zero = 0;
        p->fps.compare_exchange_strong(zero, fps);
    }
    uint64_t t = p->trig_cap ? k_trig_timeout_ms
                             : (uint64_t)(1000 / fps) * cnt + (uint64_t)cnt * 100 + 2000;
    if (t > UINT32_MAX)
        t = UINT32_MAX;
    vezor_frame_info_t info;
    std::memset(static_cast<void *>(&info), 0, sizeof info);
    int r = _vezor_cap_get_frames(dev, cnt, buf, size, &info, (uint32_t)t, drain);
    if (frame) {
        frame->frame_info = info;
        frame->frame_data = nullptr;
    }
    return r;
}

int vezor_cap_get_frames(vezor_dev_t *dev, uint32_t cnt, uint8_t *buf, uint32_t size,
                         vezor_frame_t *frame)
{
    return vz_cap_get_frames_waiting(dev, cnt, buf, size, frame, true);
}

int vezor_cap_get_frame(vezor_dev_t *dev, uint8_t *buf, uint32_t size, vezor_frame_t *frame)
{
    vz_dev_api_scope in(dev);
    vezor_dev_priv_t *p = in.priv();
    if (!p || nested_request(p, __func__))
        return -1;
    one_request one(p, __func__);
    if (!one.held())
        return -1;
    return _vezor_cap_get_frames(dev, 1, buf, size, frame ? &frame->frame_info : nullptr, 0,
                                 false);
}

bool vezor_cap_snapshot(vezor_dev_t *dev, uint8_t *buf, uint32_t size, vezor_frame_t *frame)
{
    vz_dev_api_scope in(dev);
    vezor_dev_priv_t *p = in.priv();
    if (!p) {
        VZ_LOGE("[%s]wrong parameters\n");
        return false;
    }
    if (nested_request(p, __func__))
        return false;
    if (p->cap_state == VZ_CAP_RUNNING)
        return vezor_cap_get_frames(dev, 1, buf, size, frame) > 0;
    if (!vezor_cap_start(dev)) {
        // A start that failed once a close claimed the handle was refused
        // for the close, and so is the snapshot.
        vz_dev_note_closing(p);
        return false;
    }
    int r = vezor_cap_get_frames(dev, 1, buf, size, frame);
    vezor_cap_stop(dev);
    return r > 0;
}
