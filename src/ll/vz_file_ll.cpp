/*
 * Replay-file transport: open and close, the capture operations and the
 * reader thread that replays the recorded frames as a camera's stream.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "base/vz_wire.h"
#include "vz_file_ll.h"

namespace {

file_ll_priv_t *priv_of(vezor_ll_dev_t *ll)
{
    return ll && ll->if_info.type == DEV_IF_FILE ? static_cast<file_ll_priv_t *>(ll->priv)
                                                  : nullptr;
}

/* The 36-byte stream header a camera would send before the frame. */
void make_header(uint8_t h[VZ_STREAM_HDR_SIZE], const vezor_frame_info_t *fi, uint32_t n,
                 uint32_t frame_id)
{
    memset(h, 0, VZ_STREAM_HDR_SIZE);
    vz_wr_u16le(h, VZ_STREAM_SYNC);
    vz_wr_u16le(h + 2, (uint16_t)frame_id);
    vz_wr_u32le(h + 4, n);
    uint8_t *d = h + 8;
    vz_wr_u32le(d, n);
    vz_wr_u16le(d + 4, (uint16_t)frame_id);
    vz_wr_u16le(d + 6, fi->frame_format);
    if (fi->frame_format < 256) {
        vz_wr_u16le(d + 8, (uint16_t)fi->width);
        vz_wr_u16le(d + 10, (uint16_t)fi->height);
        vz_wr_u16le(d + 12, (uint16_t)fi->temp0);
        vz_wr_u16le(d + 14, (uint16_t)fi->temp1);
        time_t sec = (time_t)fi->rx_ts;
        struct tm tm;
        uint32_t t = 0;
        if (gmtime_r(&sec, &tm))
            t = (uint32_t)tm.tm_hour | (uint32_t)tm.tm_min << 5 | (uint32_t)tm.tm_sec << 11 |
                (fi->rx_us / 64) << 17;
        vz_wr_u32le(d + 16, t);
    }
    vz_wr_u32le(d + 20, fi->meta_size);
    h[32] = VZ_STREAM_FR_BOUND;
    h[33] = fi->meta_size ? VZ_STREAM_F_META : 0;
    vz_wr_u16le(h + 34, vz_stream_hash16(h, 34, 0));
}

uint32_t frame_buf_size(const file_ll_priv_t *p)
{
    /* Recorded sizes are input: never more than a stream can carry. */
    if (p->frame_info.frame_size)
        return p->frame_info.frame_size > VZ_STREAM_FRAME_MAX ? VZ_STREAM_FRAME_MAX
                                                              : p->frame_info.frame_size;
    uint64_t n = (uint64_t)p->frame_info.width * p->frame_info.height * p->dcs_cnt * 2 + 2048;
    return n > VZ_STREAM_FRAME_MAX ? VZ_STREAM_FRAME_MAX : (uint32_t)n;
}

/* Waits for a release: a frame request of the core that found nothing
 * ready. True: fetch a frame; false: back to the top of the loop. */
bool wait_release(file_ll_priv_t *p)
{
    pthread_mutex_lock(&p->wake_mutex);
    bool fetch = false;
    for (;;) {
        if (p->wake_flag) {
            p->wake_flag = false;
            fetch = true;
            break;
        }
        struct timespec dl = vz_deadline_after_ms(FILE_LL_WAIT_MS);
        int rc = pthread_cond_timedwait(&p->wake_cond, &p->wake_mutex, &dl);
        if (p->exit)
            break; /* closing: no frame after the close began */
        if (p->wake_flag) {
            VZ_LOGT("[%s]evt_loop get signal\n");
            continue;
        }
        if (rc == ETIMEDOUT && p->stop)
            break;
    }
    pthread_mutex_unlock(&p->wake_mutex);
    return fetch;
}

/* Reads the next frame of the replayed stream into *buf (grown as needed);
 * its size, or 0 at the end of the recording or on a read error. Recorded
 * parameters met on the way are pushed after the reader mutex is released. */
int fetch_frame(vezor_ll_dev_t *ll, file_ll_priv_t *p, uint8_t **buf, uint32_t *cap,
                uint64_t *ts, uint32_t *fid, vezor_frame_info_t *fi)
{
    std::vector<file_ll_push_t> pushes;
    int n;
    for (;;) {
        pthread_mutex_lock(&p->reader_mutex);
        uint32_t want = frame_buf_size(p);
        if (want > *cap) {
            VZ_LOGD("[%s]realloc ll_file single frame buffer: %u -> %u bytes\n", *cap, want);
            free(*buf);
            *buf = static_cast<uint8_t *>(vz_xmalloc(want, __func__, -3));
            *cap = want;
        }
        uint32_t before = p->stream ? p->stream->frame_index : 0;
        n = p->stream ? oni_istream_get_frame(p->stream, *buf, *cap, ts, fid) : -1;
        bool consumed = p->stream && p->stream->frame_index != before;
        bool too_big = false;
        if (n > 0 && p->stream->codec == ONI_CODEC_NONE && p->reader->value_size > (uint32_t)n &&
            p->reader->value_size > VZ_STREAM_FRAME_MAX) {
            VZ_LOGE("[%s]frame # %u of %u bytes is larger than a stream frame: skipped\n", *fid,
                    p->reader->value_size);
            too_big = true;
        } else if (n > 0 && p->stream->codec == ONI_CODEC_NONE &&
                   p->reader->value_size > (uint32_t)n) {
            /* Larger than the recorded frame information said: take it whole. */
            uint32_t need = p->reader->value_size;
            VZ_LOGD("[%s]realloc ll_file single frame buffer: %u -> %u bytes\n", *cap, need);
            free(*buf);
            *buf = static_cast<uint8_t *>(vz_xmalloc(need, __func__, -3));
            *cap = need;
            memcpy(*buf, p->reader->value, need);
            n = (int)need;
        }
        *fi = p->frame_info; /* as recorded before this frame */
        pushes.swap(p->pending);
        pthread_mutex_unlock(&p->reader_mutex);
        file_ll_apply_pending(ll, pushes);
        if (too_big)
            continue;
        if (n > 0 && (uint32_t)n > VZ_STREAM_CHUNK_MAX) {
            /* Sent as one chunk, it would be refused by the reassembler and
             * never assembled, and the core would ask for no frame after it:
             * the next frame takes this release. */
            VZ_LOGW("[%s]frame # %u of %d bytes is larger than a stream chunk: skipped\n", *fid,
                    n);
            continue;
        }
        if (n == 0 && consumed) {
            /* An empty frame from an older writer is no end of the recording. */
            VZ_LOGW("[%s]skip empty frame # %u\n", *fid);
            continue;
        }
        return n > 0 ? n : 0;
    }
}

void release(file_ll_priv_t *p)
{
    pthread_mutex_lock(&p->wake_mutex);
    p->wake_flag = true;
    pthread_cond_signal(&p->wake_cond);
    pthread_mutex_unlock(&p->wake_mutex);
}

void end_of_file(file_ll_priv_t *p, uint8_t *buf)
{
    if (p->repeat) {
        pthread_mutex_lock(&p->reader_mutex);
        int rc = p->stream ? oni_istream_seek_frame(p->stream, 0, VZ_SEEK_SET) : -1;
        pthread_mutex_unlock(&p->reader_mutex);
        if (rc == 0) {
            VZ_LOGD("[%s]rewind capture: file EOF met\n");
            release(p); // the release that met the end is for the first frame
            return;
        }
    }
    VZ_LOGD("[%s]stop capture: file EOF met\n");
    pthread_mutex_lock(&p->deliver_mutex);
    vezor_ll_cap_evt_f cb = p->cb;
    if (cb && !p->stop && !p->exit)
        cb(p->ll, VEZOR_ERR_CAP_EOF, buf, 0, p->cb_arg);
    p->stop = 1;
    pthread_mutex_unlock(&p->deliver_mutex);
}

/* Paced mode: no frame sooner than one frame time after the last one; a
 * stop or close cuts the wait short. */
void pace(file_ll_priv_t *p, int64_t last_us, uint32_t fps)
{
    int64_t due = last_us + 1000000 / fps;
    for (int64_t now = vz_mono_us(); now < due && !p->stop && !p->exit; now = vz_mono_us()) {
        int64_t left = due - now;
        usleep((useconds_t)(left < 10000 ? left : 10000));
    }
}

void *_file_ll_evt_thread(void *arg)
{
    vezor_ll_dev_t *ll = static_cast<vezor_ll_dev_t *>(arg);
    file_ll_priv_t *p = static_cast<file_ll_priv_t *>(ll->priv);
    prctl(PR_SET_NAME, "LLFileEvtLoop", 0, 0, 0);
    VZ_LOGD("[%s]enter\n");
    VZ_LOGD("[%s]Enter ll event loop...\n");
    pthread_mutex_lock(&p->reader_mutex);
    uint32_t cap = frame_buf_size(p);
    pthread_mutex_unlock(&p->reader_mutex);
    uint8_t *buf = static_cast<uint8_t *>(vz_xmalloc(cap ? cap : 1, __func__, -3));
    uint32_t last = cap;
    int64_t last_us = 0;

    // Every frame waits for a release, in paced mode too: a replay runs no
    // faster than its caller takes frames, so that a slow caller, whose
    // requests keep only the newest frames, never loses a recorded one.
    while (!p->exit) {
        if (p->stop) {
            last_us = 0;
            usleep(FILE_LL_STOPPED_SLEEP_US);
            continue;
        }
        if (!wait_release(p))
            continue;
        uint32_t fps = p->fps;
        if (!last_us)
            last_us = vz_mono_us(); // the first frame of a capture comes one frame time in
        if (p->sim_mode && fps)
            pace(p, last_us, fps);
        if (p->stop || p->exit)
            continue;
        uint64_t ts = 0;
        uint32_t fid = 0;
        vezor_frame_info_t fi;
        int n = fetch_frame(ll, p, &buf, &cap, &ts, &fid, &fi);
        if (n <= 0) {
            end_of_file(p, buf);
            continue;
        }
        if ((uint32_t)n < last)
            VZ_LOGT("[%s]load frame with diff size: last size:%d cur_size=%d\n", (int)last, n);
        last = (uint32_t)n;
        VZ_LOGT("[%s]Get frame # %u @ %u ( %d bytes )\n", fid, (unsigned)ts, n);
        uint8_t h[VZ_STREAM_HDR_SIZE];
        make_header(h, &fi, (uint32_t)n, fid);
        pthread_mutex_lock(&p->deliver_mutex);
        vezor_ll_cap_evt_f cb = p->cb;
        if (cb && !p->stop && !p->exit) {
            cb(ll, 0, h, VZ_STREAM_HDR_SIZE, p->cb_arg);
            cb(ll, 0, buf, (uint32_t)n, p->cb_arg);
        }
        pthread_mutex_unlock(&p->deliver_mutex);
        last_us = vz_mono_us();
    }
    free(buf);
    VZ_LOGD("[%s]Exit ll event loop...\n");
    VZ_LOGD("[%s]exit\n");
    return nullptr;
}

void free_priv(vezor_ll_dev_t *ll, file_ll_priv_t *p)
{
    file_ll_calib_finish(p, false);
    if (p->reader)
        oni_reader_close(p->reader);
    pthread_mutex_destroy(&p->reader_mutex);
    pthread_mutex_destroy(&p->wake_mutex);
    pthread_mutex_destroy(&p->deliver_mutex);
    pthread_cond_destroy(&p->wake_cond);
    delete p;
    ll->priv = nullptr;
}

} // namespace

vezor_ll_dev_t *file_ll_dev_open(vezor_ll_dev_t *ll)
{
    if (!ll || ll->if_info.type != DEV_IF_FILE)
        return nullptr;
    file_ll_priv_t *p = static_cast<file_ll_priv_t *>(ll->priv);
    if (p && p->reader) {
        /* Open already: a second reader and thread on one block would fight. */
        VZ_LOGE("[%s]replay device already open: %s\n",
                ll->if_info.info.fil.fname ? ll->if_info.info.fil.fname : "");
        return nullptr;
    }
    if (!p) {
        p = new (std::nothrow) file_ll_priv_t();
        if (!p)
            vz_fatal_exit(__func__, "malloc", -2);
        p->dcs_cnt = 4;
        p->frame_info.frame_format = 2;
        p->frame_info.width = 320;
        p->frame_info.height = 240;
        p->frame_info.temp0 = 250;
        p->frame_info.temp1 = 250;
        p->stop = 1;
        p->ll = ll;
        if (pthread_mutex_init(&p->reader_mutex, nullptr) != 0 ||
            pthread_mutex_init(&p->wake_mutex, nullptr) != 0 ||
            pthread_mutex_init(&p->deliver_mutex, nullptr) != 0)
            vz_fatal_exit(__func__, "pthread_mutex_init", -1);
        if (pthread_cond_init(&p->wake_cond, nullptr) != 0)
            vz_fatal_exit(__func__, "pthread_cond_init", -1);
        ll->priv = p;
    }
    const char *fname = ll->if_info.info.fil.fname;
    p->opening = true;
    p->reader = fname ? oni_reader_open(fname, _fill_ll_on_get_property, ll) : nullptr;
    p->opening = false;
    if (!p->reader) {
        free_priv(ll, p);
        return nullptr;
    }
    if (!p->stream) {
        VZ_LOGE("[%s]No replay stream found in %s\n", fname);
        free_priv(ll, p);
        return nullptr;
    }
    oni_reader_rewind(p->reader);
    p->pending.clear();
    VZ_LOGD("[%s]open file dev: prod = %s, WxHxN = %dx%dx%d, modfreq=%u, max WxH=%ux%u\n",
            p->product, (int)p->frame_info.width, (int)p->frame_info.height, (int)p->dcs_cnt,
            p->mod_freq, p->cap.max_frame_width, p->cap.max_frame_height);
    p->sim_mode = 1;
    VZ_LOGD("[%s]  file replay set to sim mode\n");
    p->exit = 0;
    int rc = pthread_create(&p->thread, nullptr, _file_ll_evt_thread, ll);
    if (rc != 0) {
        VZ_LOGE("[%s] create evt thread failed\n");
        file_ll_dev_close(ll);
        return nullptr;
    }
    p->thread_started = true;
    file_ll_calib_finish(p, true);
    ll->ops = &file_ll_ops;
    return ll;
}

void file_ll_dev_close(vezor_ll_dev_t *ll)
{
    if (!ll || ll->if_info.type != DEV_IF_FILE)
        return;
    file_ll_priv_t *p = static_cast<file_ll_priv_t *>(ll->priv);
    if (!p) {
        VZ_LOGD("[%s]device no need to closed!\n");
        return;
    }
    pthread_mutex_lock(&p->reader_mutex);
    if (!p->exit) {
        VZ_LOGD("[%s]stop evt thread...\n");
        p->exit = 1;
    }
    pthread_mutex_unlock(&p->reader_mutex);
    if (p->thread_started) {
        pthread_mutex_lock(&p->wake_mutex);
        pthread_cond_signal(&p->wake_cond);
        pthread_mutex_unlock(&p->wake_mutex);
        pthread_join(p->thread, nullptr);
        p->thread_started = false;
    }
    free_priv(ll, p);
}

namespace {

// ---- table slots ----

bool file_ll_init(void) { return true; }

bool file_ll_open_slot(vezor_ll_dev_t *ll) { return file_ll_dev_open(ll) != nullptr; }

bool file_ll_exe_cmd(vezor_ll_dev_t *, uint8_t, uint8_t, uint16_t, void *, uint32_t, uint32_t)
{
    return true; /* a recording takes every command and changes nothing */
}

void file_ll_cap_abort(vezor_ll_dev_t *ll)
{
    if (file_ll_priv_t *p = priv_of(ll))
        p->stop = 1;
}

void file_ll_cap_wait(vezor_ll_dev_t *ll)
{
    file_ll_priv_t *p = priv_of(ll);
    if (!p)
        return;
    VZ_LOGT("[%s]signal evt_loop\n");
    release(p);
}

bool file_ll_cap_start(vezor_ll_dev_t *ll, uint32_t arg, vezor_ll_cap_evt_f cb, void *cb_arg)
{
    file_ll_priv_t *p = priv_of(ll);
    if (!p)
        return false;
    pthread_mutex_lock(&p->reader_mutex);
    bool ok = !p->exit;
    if (ok) {
        oni_reader_rewind(p->reader);
        // A release left from an earlier capture is no request of this one.
        pthread_mutex_lock(&p->wake_mutex);
        p->wake_flag = false;
        pthread_mutex_unlock(&p->wake_mutex);
        p->cb_arg = cb_arg;
        p->cb = cb;
        p->repeat = arg == 1;
        p->stop = 0;
    }
    pthread_mutex_unlock(&p->reader_mutex);
    return ok;
}

bool file_ll_cap_stop(vezor_ll_dev_t *ll)
{
    file_ll_priv_t *p = priv_of(ll);
    if (!p)
        return false;
    pthread_mutex_lock(&p->reader_mutex);
    bool ok = !p->exit;
    pthread_mutex_unlock(&p->reader_mutex);
    if (ok) {
        // Waits for a delivery under way; the next one sees the flag.
        pthread_mutex_lock(&p->deliver_mutex);
        p->stop = 1;
        pthread_mutex_unlock(&p->deliver_mutex);
    }
    return ok;
}

int file_ll_cap_seek(vezor_ll_dev_t *ll, int idx, int whence)
{
    file_ll_priv_t *p = priv_of(ll);
    if (!p)
        return -1;
    pthread_mutex_lock(&p->reader_mutex);
    int rc = p->exit ? 0 : oni_istream_seek_frame(p->stream, idx, whence);
    pthread_mutex_unlock(&p->reader_mutex);
    return rc;
}

bool file_ll_dev_reset(vezor_ll_dev_t *ll, uint8_t)
{
    file_ll_priv_t *p = priv_of(ll);
    if (!p)
        return false;
    pthread_mutex_lock(&p->reader_mutex);
    oni_reader_rewind(p->reader);
    pthread_mutex_unlock(&p->reader_mutex);
    return true;
}

bool file_ll_reg_write(vezor_ll_dev_t *, uint8_t, uint32_t, const uint32_t *, uint16_t)
{
    return true;
}

bool file_ll_reg_read(vezor_ll_dev_t *, uint8_t, uint32_t, uint32_t *, uint16_t) { return true; }

bool file_ll_param_set_slot(vezor_ll_dev_t *ll, const vezor_ll_param_item_t *items, int cnt)
{
    return priv_of(ll) ? file_ll_param_set(ll, items, cnt) : false;
}

bool file_ll_param_get_slot(vezor_ll_dev_t *ll, vezor_ll_param_item_t *items, int cnt)
{
    return priv_of(ll) ? file_ll_param_get(ll, items, cnt) : false;
}

} // namespace

extern const vezor_ll_ops_t file_ll_ops = {
    file_ll_init,
    nullptr, /* uninit: nothing to undo */
    nullptr, /* set_debug: no library of its own */
    file_ll_open_slot,
    nullptr, /* dev_open_by_fd: a recording is opened by name */
    file_ll_dev_close,
    nullptr, /* dev_list: recordings are not listed */
    file_ll_exe_cmd,
    nullptr, /* tx_data: nothing to send to */
    file_ll_cap_abort,
    file_ll_cap_wait,
    file_ll_cap_start,
    file_ll_cap_stop,
    file_ll_cap_seek,
    file_ll_dev_reset,
    file_ll_reg_write,
    file_ll_reg_read,
    file_ll_param_set_slot,
    file_ll_param_get_slot,
};
