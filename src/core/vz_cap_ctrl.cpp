// Capture configuration, callbacks, start and stop, and the transport's
// event function with its time-out, stall and discard accounting.
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_cap.h"
#include "vz_cap_rec.h"
#include "vz_drv_call.h"
#include "vz_param_follow.h"

namespace {

// More than this many transfer time-outs since capture start stop capture.
constexpr uint32_t k_timeout_limit = 32;
// More than this many stalls in a row stop capture.
constexpr uint32_t k_stall_limit = 16;
// Seconds between two statistics lines (shared by all devices).
constexpr long k_stat_period_s = 9;
std::atomic<long> g_stat_last{0};

// Replay names replaced while the handle lives: a caller may still read one
// it got from vezor_cap_config_get, so they are freed only at close.
struct OldName {
    OldName *next;
    char *name;
};

void retire_name(vezor_dev_priv_t *p, char *name)
{
    if (!name)
        return;
    OldName *n = static_cast<OldName *>(std::malloc(sizeof *n));
    if (!n)
        vz_fatal_exit("retire_name", "malloc", -3);
    n->name = name;
    n->next = static_cast<OldName *>(p->cap_names_old);
    p->cap_names_old = n;
}

char *dup_name(const char *s)
{
    if (!s)
        return nullptr;
    char *d = strdup(s);
    if (!d)
        vz_fatal_exit("dup_name", "strdup", -3);
    return d;
}

// Replaces the handle's configuration by 'src' (its name duplicated, unless
// it is the name the handle already holds). Caller holds the recording mutex.
void _cap_cfg_copy(vezor_dev_priv_t *p, const vezor_cap_cfg_t *src)
{
    char *old = p->cap_cfg.fname_replay;
    char *name = old;
    if (src->fname_replay != old && !(old && src->fname_replay && std::strcmp(old, src->fname_replay) == 0)) {
        name = dup_name(src->fname_replay);
        retire_name(p, old);
    }
    p->cap_cfg = *src;
    p->cap_cfg.fname_replay = name;
}

bool asks_saving(const vezor_cap_cfg_t *c)
{
    return c->fname_replay && (c->en_save_replay || c->en_save_dist_u16 || c->en_save_gray_u16);
}

void log_cfg(const vezor_cap_cfg_t *c)
{
    VZ_LOGD("[%s]cap: buffer=%d, en_save=[replay/dist/gray/manual:%d/%d/%d/%d]\n",
            (int)c->cache_frames_cnt, c->en_save_replay, c->en_save_dist_u16, c->en_save_gray_u16,
            c->en_save_manually);
}

std::atomic<void (*)(int, vezor_dev_t *)> g_pause{nullptr};

// Published under the ready mutex so that a caller between its check and
// its wait cannot miss it.
void wake_stopped(vezor_dev_priv_t *p)
{
    p->stop_req = 1;
    pthread_mutex_lock(&p->rdy_mutex);
    p->stop_gen++;
    pthread_cond_broadcast(&p->rdy_cond);
    pthread_mutex_unlock(&p->rdy_mutex);
}

// Capture runs from here: a caller that decided not to ask the transport
// for a frame while it did not, and has not slept yet, sees the new start
// generation and goes round again; one asleep is woken.
void wake_started(vezor_dev_priv_t *p)
{
    pthread_mutex_lock(&p->rdy_mutex);
    p->start_gen++;
    pthread_cond_broadcast(&p->rdy_cond);
    pthread_mutex_unlock(&p->rdy_mutex);
}

void signal_ready(vezor_dev_priv_t *p, bool all)
{
    pthread_mutex_lock(&p->rdy_mutex);
    if (all)
        pthread_cond_broadcast(&p->rdy_cond);
    else
        pthread_cond_signal(&p->rdy_cond);
    pthread_mutex_unlock(&p->rdy_mutex);
}

// The first failure of a session becomes its pending error and stops it.
// Later failures of the stopped session are dropped (on an unplug every
// transfer in flight ends with an error): one failure, one report. Runs
// under the capture lock, so failures never race each other.
bool first_failure(vezor_dev_priv_t *p, int32_t code)
{
    if (p->stop_req != 0) {
        VZ_LOGD("[%s]capture stopped already: %s dropped\n", vezor_error_name(code));
        return false;
    }
    p->err_arg = 0;
    p->pending_err = code;
    if (p->stop_req.exchange(1) == 0)
        vezor_ll_cap_abort(&p->ll);
    wake_stopped(p);
    return true;
}

// The discard warning never hides a pending error: the caller must learn
// that capture stopped.
void note_discard(vezor_dev_priv_t *p, uint32_t total)
{
    int32_t cur = p->pending_err.load();
    while (cur >= 0) {
        if (p->pending_err.compare_exchange_weak(cur, VEZOR_ERR_CAP_FRAME_DISCARD)) {
            p->err_arg = total;
            return;
        }
    }
}

// Resets the reassembler and the statistics snapshot under the capture
// lock, so that no feed overlaps it, and opens or ends the session whose
// events are fed.
void cap_session_reset(vezor_dev_priv_t *p, bool live)
{
    pthread_mutex_lock(&p->cap_mutex);
    p->cap_live = false;
    vz_stream_reset(p->stream);
    vz_stream_get_state(p->stream, &p->stream_state);
    p->rel_issued = 0;
    p->cap_live = live;
    pthread_mutex_unlock(&p->cap_mutex);
}

} // namespace

void vz_cap_wake_stopped(vezor_dev_priv_t *p) { wake_stopped(p); }

void vz_cap_set_pause_for_test(void (*fn)(int, vezor_dev_t *)) { g_pause = fn; }

void vz_cap_pause(int point, vezor_dev_t *dev)
{
    if (void (*fn)(int, vezor_dev_t *) = g_pause.load(std::memory_order_acquire))
        fn(point, dev);
}

void vz_cap_cfg_release(vezor_dev_priv_t *p)
{
    std::free(p->cap_cfg.fname_replay);
    std::memset(static_cast<void *>(&p->cap_cfg), 0, sizeof p->cap_cfg);
    for (OldName *n = static_cast<OldName *>(p->cap_names_old); n;) {
        OldName *next = n->next;
        std::free(n->name);
        std::free(n);
        n = next;
    }
    p->cap_names_old = nullptr;
}

void vz_cap_cfg_snapshot(vezor_dev_priv_t *p, vezor_cap_cfg_t *out)
{
    pthread_mutex_lock(&p->rec_mutex);
    *out = p->cap_cfg;
    pthread_mutex_unlock(&p->rec_mutex);
}

void _cap_flush_frames(vezor_dev_priv_t *p)
{
    while (vz_stream_fetch_frames(p->stream, nullptr, 0, 1, nullptr, false) > 0) {
    }
}

bool vezor_cap_config_set(vezor_dev_t *dev, const vezor_cap_cfg_t *cfg)
{
    if (!dev || !cfg)
        return false;
    vz_dev_api_scope in(dev);
    vezor_dev_priv_t *p = in.priv();
    if (!p) {
        VZ_LOGW("[%s]Cannot set capture config when device is closed \n");
        return false;
    }
    // The capture state read here holds until the change is made.
    std::lock_guard<std::recursive_mutex> ctl(p->ctl_mutex);
    if (p->cap_state != VZ_CAP_RUNNING) {
        pthread_mutex_lock(&p->rec_mutex);
        _cap_cfg_copy(p, cfg);
        vezor_cap_cfg_t c = p->cap_cfg;
        pthread_mutex_unlock(&p->rec_mutex);
        VZ_LOGT("[%s]set callback : on_cap_frdy->%p, on_cap_err->%p\n",
                reinterpret_cast<void *>(c.on_frame_ready), reinterpret_cast<void *>(c.on_error));
        vz_stream_cfg_t scfg = {c.cache_frames_cnt};
        vz_stream_set_cfg(p->stream, &scfg);
        log_cfg(&c);
        return true;
    }

    vezor_cap_cfg_t cur;
    vz_cap_cfg_snapshot(p, &cur);
    vezor_cap_cfg_t next = *cfg;
    if (next.cache_frames_cnt != cur.cache_frames_cnt) {
        VZ_LOGW("[%s]Change cache_frames_cnt %d to %d is not allowed during capturing\n",
                (int)cur.cache_frames_cnt, (int)next.cache_frames_cnt);
        next.cache_frames_cnt = cur.cache_frames_cnt;
    }
    bool same_file = !cur.fname_replay || !next.fname_replay ||
                     std::strncmp(cur.fname_replay, next.fname_replay, 512) == 0;
    if (asks_saving(&cur) == asks_saving(&next) && same_file) {
        pthread_mutex_lock(&p->rec_mutex);
        vezor_cap_cfg_t &c = p->cap_cfg;
        c.on_frame_ready = next.on_frame_ready;
        c.on_error = next.on_error;
        c.en_fdev_rewind = next.en_fdev_rewind;
        c.en_save_manually = next.en_save_manually;
        c.en_save_replay = next.en_save_replay;
        c.en_save_dist_u16 = next.en_save_dist_u16;
        c.en_save_gray_u16 = next.en_save_gray_u16;
        cur = c;
        pthread_mutex_unlock(&p->rec_mutex);
        log_cfg(&cur);
        return true;
    }
    _vezor_cap_replay_stop(dev);
    pthread_mutex_lock(&p->rec_mutex);
    _cap_cfg_copy(p, &next);
    cur = p->cap_cfg;
    pthread_mutex_unlock(&p->rec_mutex);
    _vezor_cap_replay_start(dev);
    log_cfg(&cur);
    return true;
}

void vezor_cap_config_get(vezor_dev_t *dev, vezor_cap_cfg_t *cfg)
{
    vz_dev_api_scope in(dev, __func__);
    vezor_dev_priv_t *p = in.priv();
    if (!p || !cfg)
        return;
    vz_cap_cfg_snapshot(p, cfg);
}

void vezor_cap_set_callback_on_frame_ready(vezor_dev_t *dev, vezor_cap_frdy_f cb)
{
    VZ_LOGT("[%s]set on_cap_frdy to %p\n", reinterpret_cast<void *>(cb));
    vz_dev_api_scope in(dev, __func__);
    vezor_dev_priv_t *p = in.priv();
    if (!p)
        return;
    pthread_mutex_lock(&p->rec_mutex);
    p->cap_cfg.on_frame_ready = cb;
    pthread_mutex_unlock(&p->rec_mutex);
}

void vezor_cap_set_callback_on_error(vezor_dev_t *dev, vezor_cap_err_f cb)
{
    VZ_LOGT("[%s]set on_cap_err to %p\n", reinterpret_cast<void *>(cb));
    vz_dev_api_scope in(dev, __func__);
    vezor_dev_priv_t *p = in.priv();
    if (!p)
        return;
    pthread_mutex_lock(&p->rec_mutex);
    p->cap_cfg.on_error = cb;
    pthread_mutex_unlock(&p->rec_mutex);
}

bool vezor_cap_is_ongoing(vezor_dev_t *dev)
{
    vz_dev_api_scope in(dev, __func__);
    vezor_dev_priv_t *p = in.priv();
    return p && p->cap_state == VZ_CAP_RUNNING && p->stop_req == 0;
}

namespace {

// The parameters capture start reads back, in the order of the batch.
enum refresh_item : int { k_ri_fps, k_ri_freq, k_ri_fmt, k_ri_dual, k_ri_intg, k_ri_hdr, k_ri_n };
// The frame format's low 7 bits; the top bit is no part of the format.
constexpr uint32_t k_frame_fmt_mask = 0x7Fu;

// Brings frame rate, frequencies, format and integration times up to date
// and tells the driver what changed.
void _cap_refresh_params(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    static const vezor_dev_param_e ids[k_ri_n] = {PARAM_FRAME_RATE, PARAM_MOD_FREQ,
                                                  PARAM_FRAME_FORMAT, PARAM_DUAL_MOD_FREQ,
                                                  PARAM_INTG_TIME, PARAM_HDR_INTG_TIME};
    vezor_param_item_t it[k_ri_n];
    std::memset(static_cast<void *>(it), 0, sizeof it);
    for (int i = 0; i < k_ri_n; i++)
        it[i].param_id = ids[i];
    if (!vezor_param_batch_get(dev, it, k_ri_n))
        return;
    p->fps = it[k_ri_fps].param_val.frame_rate.fps;
    // An 8-byte integration-time answer carries both times, else the HDR
    // time comes in its own answer.
    const vezor_param_item_t &intg = it[k_ri_intg];
    if (intg.param_val_len == k_intg_pair_len) {
        p->hdr_intg_us = vz_rd_u32le(&intg.param_val.raw[4]);
        VZ_LOGT("[%s]intg_time:%d %d\n", (int)vz_rd_u32le(&intg.param_val.raw[0]),
                (int)p->hdr_intg_us);
    } else {
        p->hdr_intg_us = it[k_ri_hdr].param_val.intg_hdr.intg_3dhdr;
    }
    vz_param_accept(p, intg, vz_param_src::cap_start);
    p->frame_fmt = it[k_ri_fmt].param_val.frame_format.format & k_frame_fmt_mask;
    if (p->frame_fmt == FRAME_FMT_QI_DUAL_FREQ || p->frame_fmt == FRAME_FMT_QI_SHIFT_LOSSLESS_DUAL_FREQ) {
        const vezor_param_val_u &dual = it[k_ri_dual].param_val;
        uint32_t f0 = dual.dual_freq.mod_freq0, f1 = dual.dual_freq.mod_freq1;
        if (f0 != p->dual_freq[0] || f1 != p->dual_freq[1]) {
            p->dual_freq[0] = f0;
            p->dual_freq[1] = f1;
            vz_drv_on_update_mod_freq(p, f0, f1);
        }
    } else {
        uint32_t f = it[k_ri_freq].param_val.mod_freq;
        if (f != p->mod_freq) {
            p->mod_freq = f;
            vz_drv_on_update_mod_freq(p, f, 0);
        }
    }
}

bool _vezor_cap_start(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    VZ_LOGT("[%s]Enter ... \n");
    if (!p->ll.priv) {
        VZ_LOGE("[%s] Device handler Is NULL!\r\n");
        return false;
    }
    p->n_timeout = 0;
    p->n_stall = 0;
    p->pending_err = 0;
    p->force_stop = 0;
    p->err_arg = 0;
    // A new session: from here the transport's events are fed again.
    cap_session_reset(p, true);
    p->stop_req = 0;
    _vezor_cap_replay_start(dev);
    _cap_flush_frames(p);
    vezor_cap_cfg_t c;
    vz_cap_cfg_snapshot(p, &c);
    uint32_t arg = dev->if_info.type == DEV_IF_FILE && c.en_fdev_rewind ? 1 : 0;
    VZ_LOGD("[%s]issue start cmd\n");
    vz_cap_pause(VZ_PAUSE_START_LL, dev);
    if (!vezor_ll_cap_start(&p->ll, arg, on_capture_event, dev)) {
        // A caller that began waiting during the start learns at once that
        // nothing will come.
        wake_stopped(p);
        // Nothing will be captured into the recording this start opened.
        cap_session_reset(p, false);
        _vezor_cap_replay_stop(dev);
        return false;
    }
    p->cap_state = VZ_CAP_RUNNING;
    vz_drv_on_cap_state(p, 1);
    // A caller that began waiting while the start was under way asked the
    // transport for nothing: woken, it asks now.
    wake_started(p);
    return true;
}

} // namespace

bool _vezor_cap_stop(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    VZ_LOGT("[%s]Enter\n");
    p->stop_req = 1;
    // The session ends before the transport is told: what it still delivers
    // is dropped. Not under the capture lock: a transport's stop may wait
    // for a delivery that waits for this lock.
    pthread_mutex_lock(&p->cap_mutex);
    p->cap_live = false;
    pthread_mutex_unlock(&p->cap_mutex);
    VZ_LOGD("[%s]issue stop cmd\n");
    bool ok = vezor_ll_cap_stop(&p->ll);
    // The state first, so that a woken caller sees it.
    p->cap_state = ok ? VZ_CAP_STOPPED : VZ_CAP_RUNNING;
    wake_stopped(p);
    _vezor_cap_replay_stop(dev);
    cap_session_reset(p, false);
    vz_drv_on_cap_state(p, 0);
    VZ_LOGT("[%s]Exit\n");
    return ok;
}

bool vezor_cap_start(vezor_dev_t *dev)
{
    vz_dev_api_scope in(dev);
    vezor_dev_priv_t *p = in.priv();
    if (!p || !p->ll.priv) {
        VZ_LOGE("[%s] Device handler Is NULL!\r\n");
        return false;
    }
    vz_cap_pause(VZ_PAUSE_START_ENTERED, dev);
    std::lock_guard<std::recursive_mutex> ctl(p->ctl_mutex);
    if (p->cap_state != VZ_CAP_STOPPED && _vezor_cap_stop(dev, p))
        p->cap_state = VZ_CAP_STOPPED;
    if (p->dev_mode == 0)
        _cap_refresh_params(dev, p);
    vz_stream_cfg_t scfg = {0};
    if (!p->stream || vz_stream_get_cfg(p->stream, &scfg)->cache_frames_cnt <= 1) {
        VZ_LOGE("[%s] capture buffer not set or size is not correct \n");
        return false;
    }
    return _vezor_cap_start(dev, p);
}

bool vz_cap_stop_all(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    std::lock_guard<std::recursive_mutex> ctl(p->ctl_mutex);
    if (p->cap_state == VZ_CAP_STOPPED) {
        // Nothing to stop, but a caller may still wait (a triggered
        // capture, a start that failed): it must leave.
        wake_stopped(p);
        return true;
    }
    if (!_vezor_cap_stop(dev, p))
        return false;
    p->cap_state = VZ_CAP_STOPPED;
    return true;
}

bool vezor_cap_stop(vezor_dev_t *dev)
{
    VZ_LOGT("[%s]Enter\n");
    vz_dev_api_scope in(dev);
    vezor_dev_priv_t *p = in.priv();
    if (!p) {
        VZ_LOGE("[%s] Device handler Is NULL!\r\n");
        return false;
    }
    return vz_cap_stop_all(dev, p);
}

namespace {

void capture_event(vezor_dev_priv_t *p, int evt, void *data, uint32_t len);

} // namespace

void on_capture_event(vezor_ll_dev_t *ll, int evt, void *data, uint32_t len, void *)
{
    // The handle from its head, not from the record: close clears the
    // record's handler while the transport may still deliver, and frees the
    // handle only after the transport is closed.
    vezor_dev_priv_t *p = vz_dev_priv_of_ll(ll);
    if (!p)
        return;
    pthread_mutex_lock(&p->cap_mutex);
    // Events of an ended session (completions of cancelled transfers, empty
    // or not, a reader that has not seen the stop) are dropped.
    if (p->cap_live)
        capture_event(p, evt, data, len);
    pthread_mutex_unlock(&p->cap_mutex);
}

namespace {

// One event of the running session; the capture lock is held.
void capture_event(vezor_dev_priv_t *p, int evt, void *data, uint32_t len)
{
    switch (evt) {
    case 0:
        p->n_stall = 0;
        if (len == 0 || !data)
            return;
        // A length beyond int is never a transfer; feed it in pieces anyway.
        for (uint32_t done = 0; done < len;) {
            uint32_t k = len - done > 0x40000000u ? 0x40000000u : len - done;
            if (vz_stream_feed_input(p->stream, static_cast<const uint8_t *>(data) + done, (int)k) &&
                done + k == len)
                signal_ready(p, false);
            done += k;
        }
        break;
    case VEZOR_ERR_CAP_CANCEL:
        p->stop_req = 1;
        vezor_ll_cap_abort(&p->ll);
        break;
    case VEZOR_ERR_CAP_TIMEOUT:
        if (++p->n_timeout > k_timeout_limit && p->stop_req == 0) {
            VZ_LOGW("[%s]trans timeout -> stop\n");
            first_failure(p, VEZOR_ERR_CAP_TIMEOUT);
        }
        break;
    case VEZOR_ERR_CAP_STALL:
        if (++p->n_stall > k_stall_limit && p->stop_req == 0) {
            VZ_LOGW("[%s]trans stall -> stop\n");
            first_failure(p, VEZOR_ERR_CAP_STALL);
        }
        break;
    default:
        // A caller waiting for frames must learn at once that capture ended.
        if (first_failure(p, evt))
            signal_ready(p, true);
        return;
    }

    vz_stream_state_t st;
    vz_stream_get_state(p->stream, &st);
    if (st.fr_discarded > p->stream_state.fr_discarded) {
        VZ_LOGD("[%s]trans discard %d frames\n", (int)(st.fr_discarded - p->stream_state.fr_discarded));
        note_discard(p, st.fr_discarded);
    }
    if (p->dev_mode == 0) {
        long now = (long)time(nullptr);
        long last = g_stat_last.load(std::memory_order_relaxed);
        if (now - last > k_stat_period_s && g_stat_last.compare_exchange_strong(last, now))
            VZ_LOGD("[%s]FB state: Idx:%d, Total:%d, rdyInBuf=%d, rdyMaxWL=%d\n",
                    (int)st.fr_assembled, (int)st.fr_ready, (int)st.rdy_in_buf, (int)st.rdy_max_wl);
    }
    p->stream_state = st;
    if (evt != 0)
        signal_ready(p, true);
}

} // namespace
