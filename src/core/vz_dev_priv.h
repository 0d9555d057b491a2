/*
 * The private device handle behind vezor_dev_t::handler, and the helpers the
 * core's device, parameter and capture files share. C++ only: the handle's
 * fields that the transport thread writes and caller threads read (or the
 * other way round) are std::atomic.
 */
#ifndef VZ_DEV_PRIV_H
#define VZ_DEV_PRIV_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "algo/vz_lens.h"
#include "core/vz_drv.h"
#include "ll/vz_ll.h"
#include "vezor.h"
#include "vz_stream.h"

/* Defined by the recording writer and the frame request. */
typedef struct oni_writer oni_writer_t;
typedef struct oni_ostream oni_ostream_t;
typedef struct vezor_frame_req vezor_frame_req_t;
struct vz_dev_mark;

/* Bits of the lens switches word. */
#define VZ_LENS_SW_2D 1u
#define VZ_LENS_SW_3D 2u
#define VZ_LENS_SW_Z 4u

/* The state lock prefers writers where the C library offers it (glibc);
 * elsewhere it is a plain reader-writer lock. */
#ifdef PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP
#define VZ_STATE_LOCK_INITIALIZER PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP
#else
#define VZ_STATE_LOCK_INITIALIZER PTHREAD_RWLOCK_INITIALIZER
#endif

/* Capturing state values. */
#define VZ_CAP_STOPPED 0
#define VZ_CAP_RUNNING 1
#define VZ_CAP_UNKNOWN 0xFF /* after open: the first start stops the device first */

/* Room of the device information's buffers. */
#define VZ_DEV_URI_SIZE 256
#define VZ_DEV_FREQ_LIST_BYTES 150
#define VZ_DEV_FREQ_LIST_MAX 37 /* whole u32 entries in the list */

/* Values of close_state: no close; a close under way (carried out by a
 * closing thread, or handed to the frame request whose callback runs); a
 * close that gave up waiting for calls, left for a later one. */
#define VZ_CLOSE_NONE 0
#define VZ_CLOSE_BUSY 1
#define VZ_CLOSE_KEPT 2

/* Room of a replay file name (owned by records of vezor_dev_open_by_uri). */
#define VZ_DEV_FNAME_SIZE 257

struct vezor_dev_priv_t {
    vezor_ll_dev_t ll; /* head: a handle pointer is a transport device pointer */
    vezor_ll_host_t ll_host; /* what ll.host points at: the core's services to the transport */
    vezor_drv_t *drv;
    uint32_t param_id;             /* names the calibration file; chip uniq_id */
    std::atomic<uint8_t> open;     /* 1 between a successful open and close */
    std::atomic<uint8_t> cap_state; /* VZ_CAP_* */
    vezor_cap_cfg_t cap_cfg;       /* own copy; fname_replay owned */
    pthread_mutex_t rec_mutex;
    oni_writer_t *rec_writer;      /* null when nothing records */
    oni_ostream_t *rec_replay;
    oni_ostream_t *rec_dist;
    oni_ostream_t *rec_gray;
    uint32_t rec_mod_freq;         /* last modulation frequency the replay stream got */
    vz_stream_t *stream;
    vz_stream_state_t stream_state; /* snapshot; under cap_mutex */
    /* The last delivered frame's information. Only the waiting caller's
     * thread writes it (and reads it without the lock); the getters of other
     * threads copy it out: both under info_mutex. */
    std::mutex info_mutex;
    vezor_frame_info_t cur_info;
    vezor_dev_info_t dev_info;
    std::atomic<uint32_t> stop_req;
    /* Raised, under rdy_mutex, by every stop and close: a caller waiting for
     * frames leaves when it changes, even when a start has cleared the stop
     * request before the caller ran again. */
    std::atomic<uint32_t> stop_gen;
    /* Raised, under rdy_mutex, by every start that sets capture running: a
     * caller that skipped asking a transport for a frame because capture was
     * not running yet goes round again instead of waiting for nothing. */
    std::atomic<uint32_t> start_gen;
    /* Capture control: start, stop, the configuration set and the stop
     * inside close run one at a time. Re-entrant: a driver hook run by a
     * start may fetch through the capture path. Never held while a caller
     * waits for frames or a callback runs. */
    std::recursive_mutex ctl_mutex;
    std::atomic<uint32_t> n_timeout;
    std::atomic<uint32_t> n_stall;
    std::atomic<int32_t> pending_err; /* 0, or a VEZOR_ERR_CAP_* code */
    /* Frames asked of a transport that sends on demand since capture start. */
    std::atomic<uint32_t> rel_issued;
    std::atomic<uint8_t> force_stop;
    std::atomic<uint32_t> err_arg;
    std::atomic<uint32_t> dev_mode; /* nonzero: no refresh at start, no statistics line */
    /* Copies of parameters: set by any caller thread (and by the replay
     * thread re-applying recorded ones), read by the frame path. */
    std::atomic<uint32_t> fps;
    std::atomic<uint8_t> trig_cap;
    std::atomic<uint32_t> mod_freq;
    std::atomic<uint32_t> dual_freq[2];
    std::atomic<uint32_t> intg_us;
    std::atomic<uint32_t> hdr_intg_us;
    std::atomic<uint32_t> frame_fmt;
    /* Size of the last frame, width << 16 | height, in one word: lens
     * parameters are computed for one frame's width and height. */
    std::atomic<uint32_t> last_wh;
    uint16_t cap_w; /* device capability, for the recording streams */
    uint16_t cap_h;
    pthread_cond_t rdy_cond;
    pthread_mutex_t rdy_mutex;
    /* The capture lock: whether transport events belong to a running capture
     * session (cap_live), the reassembler's feed and reset, and the
     * statistics snapshot. A transport may deliver after its stop (late
     * completions, a thread that has not seen the stop yet): the core, not
     * the transport, keeps such events away from a reassembler being reset. */
    pthread_mutex_t cap_mutex;
    bool cap_live;
    vezor_frame_req_t *req; /* the waiting caller's request, or null */
    std::atomic<uint8_t> requesting; /* 1 while a caller's frame request runs */
    /* The lens switches: lens_sw (VZ_LENS_SW_*) is what the core reads;
     * lens_cfg is the copy vezor_lens_calib_config_get hands out, written
     * (byte-wise atomically) only by vezor_lens_calib_config_set. */
    std::atomic<uint32_t> lens_sw;
    vezor_lens_calib_cfg_t lens_cfg;
    /* The undistortion map: built by the chip driver (open, calibration
     * load, ROI or frequency change) while the lens calls of any caller
     * thread read it. Replaced only by vz_priv_len_map_set, which swaps a map
     * built aside in under the write side of len_map_lock and frees the old
     * one after; readers hold the read side while they use it. Lock order:
     * the state lock before len_map_lock; nothing is taken under it. */
    pthread_rwlock_t len_map_lock = PTHREAD_RWLOCK_INITIALIZER;
    vz_calib_len_map_t len_map; /* under len_map_lock */
    /* The device's state lock: every call into the chip driver that changes
     * driver state holds it exclusively, every decode, frame-information and
     * lens read holds it shared. Taken only by the core's driver dispatch
     * (vz_drv_call.cpp); never held while a callback runs or a caller waits
     * for frames. Writers go first: decodes that follow one another on
     * several threads never keep a change out for long. */
    pthread_rwlock_t state_lock = VZ_STATE_LOCK_INITIALIZER;

    /* Bookkeeping of the core, after the fields above. */
    uint8_t sync_ready;           /* rdy_cond, rdy_mutex, rec_mutex, cap_mutex exist */
    uint8_t drv_ready;            /* drv's init succeeded and the row is claimed */
    /* A close has claimed the handle: no new call may enter, no request
     * begins waiting. Set under the record's lock, never cleared; the
     * handle stays in the record until its teardown has finished, so that
     * a reopen waits for that teardown. */
    std::atomic<uint8_t> closing;
    bool published;               /* open is done: any thread may enter; the record's lock */
    uint8_t close_state;          /* VZ_CLOSE_*; the record's lock */
    /* Counted calls on this handle (the record's api_flag mirrors it); close
     * waits for 0. Changed under the record's lock. */
    std::atomic<uint32_t> calls;
    /* The outermost call mark of the frame request whose callback runs now,
     * or null: set and cleared by that request's thread around each
     * callback, read by a close under the record's lock. */
    std::atomic<struct vz_dev_mark *> cb_req;
    /* A close handed to the request whose outermost mark is handoff_to: that
     * call finishes it on its own thread when it returns (and frees a record
     * the library allocated). Under the record's lock. */
    struct vz_dev_mark *handoff_to;
    std::atomic<uint8_t> xfer_busy; /* a binary data transfer runs (vz_bin_api.cpp) */
    void *cap_names_old; /* replay names replaced by a configuration change; freed at close */
};

/*
 * Calls on a device and their handle.
 *
 * Every public call that reads the handle counts itself first: under the
 * record's lock (a lock of a process-wide table picked by the record's
 * address, so that it outlives every call that can still reach the record)
 * it reads `handler`, refuses a handle that is not open, is being opened by
 * another thread or has been claimed by a close, and raises the handle's
 * call count. A close claims the handle (`closing`) under the same lock
 * before it waits for the count to fall to 0, so no call reaches a handle
 * being freed; the handle leaves the record only at the end of its
 * teardown. Opens and resets of one record run one at a time
 * (vz_dev_life.h); a close waits for an open under way and for a close
 * that another thread carries out.
 *
 * A close asked from a frame-ready or error callback never waits for a
 * request that is inside a callback (its own request, or another device's
 * whose callback may be closing this one): it claims the device and hands
 * the close to that request, whose outermost call finishes it on the
 * request's own thread when it returns. No other thread (another caller,
 * the replay reader, the USB event thread) ever carries it out. Nor does
 * any lifecycle call from a callback wait for something that may wait for
 * a callback: it takes a record's lifecycle hold only when it is free, and
 * an open does not wait for a close under way; either is refused at once.
 *
 * Each thread keeps a stack of marks, one per counted call, open, close or
 * callback it is inside of. Code inside a counted call resolves the record
 * to the handle it counted on (vz_dev_priv), and a public call that the
 * library makes inside a counted call enters through it, whatever close
 * began meanwhile; a request or a close from inside a callback is
 * recognised by its mark.
 */
enum class vz_dev_mark_kind : uint8_t {
    call,     /* a counted call */
    opening,  /* vezor_dev_open is building the handle */
    closing,  /* close is tearing the handle down */
    callback, /* the frame-ready or error callback of the device runs */
};

/* One mark of a thread's stack (a node on the marking call's own stack). */
struct vz_dev_mark {
    vezor_dev_t *dev;
    vezor_dev_priv_t *p;
    vz_dev_mark_kind kind;
    vz_dev_mark *up; /* the thread's previous mark */
};
void vz_dev_mark_push(vz_dev_mark *m);
void vz_dev_mark_pop(vz_dev_mark *m); /* m is the thread's top mark */

/* A mark for the lifetime of a scope. */
class vz_dev_marked {
public:
    vz_dev_marked(vezor_dev_t *dev, vezor_dev_priv_t *p, vz_dev_mark_kind kind)
        : m_{dev, p, kind, nullptr}
    {
        vz_dev_mark_push(&m_);
    }
    ~vz_dev_marked() { vz_dev_mark_pop(&m_); }
    vz_dev_marked(const vz_dev_marked &) = delete;
    vz_dev_marked &operator=(const vz_dev_marked &) = delete;

private:
    vz_dev_mark m_;
};

/* The outermost counted call of this thread on handle p, or null. */
vz_dev_mark *vz_dev_outermost_call(const vezor_dev_priv_t *p);

/* The calling thread's word on its last outermost call, as
 * vz_dev_take_refused_closed reads it, without clearing it; and its
 * restoration. */
bool vz_dev_refused_word();
void vz_dev_set_refused_word(bool refused);

/* Whether this thread is inside a callback of any device. */
bool vz_dev_thread_in_callback();

/* A callback of the device runs on this thread for the lifetime of the
 * scope: a close asked meanwhile (by the callback or by another device's)
 * is handed to this thread's outermost call on the device. */
class vz_dev_callback_scope {
public:
    vz_dev_callback_scope(vezor_dev_t *dev, vezor_dev_priv_t *p)
        : p_(p), m_(dev, p, vz_dev_mark_kind::callback), refused_(vz_dev_refused_word())
    {
        p_->cb_req.store(vz_dev_outermost_call(p));
    }
    ~vz_dev_callback_scope()
    {
        p_->cb_req.store(nullptr); /* before the mark goes */
        // The callback's own calls answer for themselves: the request that
        // ran it ends with its own word (vz_dev_take_refused_closed).
        vz_dev_set_refused_word(refused_);
    }
    vz_dev_callback_scope(const vz_dev_callback_scope &) = delete;
    vz_dev_callback_scope &operator=(const vz_dev_callback_scope &) = delete;

private:
    vezor_dev_priv_t *p_;
    vz_dev_marked m_;
    bool refused_;
};

/* This thread's innermost mark on record dev, or null. */
const vz_dev_mark *vz_dev_mark_of(const vezor_dev_t *dev);

/* Whether this thread is inside a mark of 'kind' on handle p. */
bool vz_dev_thread_in(const vezor_dev_priv_t *p, vz_dev_mark_kind kind);

/* The handle of a record, or null: the one this thread counted on (or
 * opens, or closes), else the record's current handle. Only code that runs
 * inside a counted call (or open or close) may dereference it. */
vezor_dev_priv_t *vz_dev_priv(vezor_dev_t *dev);

/* The handle whose head is transport record ll (the transport's events
 * carry it). */
static inline vezor_dev_priv_t *vz_dev_priv_of_ll(vezor_ll_dev_t *ll)
{
    return reinterpret_cast<vezor_dev_priv_t *>(ll);
}

/* The same for an open handle (open flag 1). */
static inline vezor_dev_priv_t *vz_dev_priv_open(vezor_dev_t *dev)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    return p && p->open.load() == 1 ? p : nullptr;
}

/* Sets the last delivered frame's information (the waiting caller). */
static inline void vz_cur_info_set(vezor_dev_priv_t *p, const vezor_frame_info_t &fi)
{
    std::lock_guard<std::mutex> hold(p->info_mutex);
    p->cur_info = fi;
}

/* A copy of the last delivered frame's information, for any thread. */
static inline vezor_frame_info_t vz_cur_info_get(vezor_dev_priv_t *p)
{
    std::lock_guard<std::mutex> hold(p->info_mutex);
    return p->cur_info;
}

/*
 * A counted call: enters when the record has an open handle that this
 * thread may use, and leaves on destruction. With a function name, a call
 * that cannot enter logs an ERROR line naming it (for calls whose own checks
 * have no line of their own). The outermost call of a frame request
 * carries out a close handed to it (see above), once it has left.
 */
class vz_dev_api_scope {
public:
    explicit vz_dev_api_scope(vezor_dev_t *dev, const char *fn = nullptr);
    ~vz_dev_api_scope();
    vz_dev_api_scope(const vz_dev_api_scope &) = delete;
    vz_dev_api_scope &operator=(const vz_dev_api_scope &) = delete;
    bool entered() const { return p_ != nullptr; }
    // Not entered because a close has claimed the handle.
    bool closing() const { return closing_; }
    vezor_dev_priv_t *priv() const { return p_; }

private:
    vezor_dev_t *dev_;
    vezor_dev_priv_t *p_;
    vz_dev_mark mark_;
    bool closing_ = false;
    bool outermost_ = true; // not entered through an outer call of this thread
};

/* An entered call gives up before its work because a close has claimed
 * handle p since it entered: it counts as refused for the device closing
 * (vz_dev_take_refused_closed). */
void vz_dev_note_closing(const vezor_dev_priv_t *p);

/* Whether the device that holds registry row drv (vz_drv_claim) is being
 * closed. */
bool vz_drv_holder_closing(vezor_drv_t *drv);

/* Sets the record's interface information and init flag under the
 * record's lock (vezor_dev_get_uri reads them there). */
void vz_dev_set_if_info(vezor_dev_t *dev, const vezor_dev_if_info_t *ifi, uint8_t init_flag);

/* Publishes a handle that open has built: other threads may enter from here. */
void vz_dev_publish(vezor_dev_t *dev, vezor_dev_priv_t *p);

/* Places a new handle in the record (under the record's lock) with the
 * record's lock and a call count of 0. The caller holds the record's
 * lifecycle hold and the record has no handle. */
void vz_dev_attach(vezor_dev_t *dev, vezor_dev_priv_t *p);

extern "C" {

/* Parameter get without the open check (device open reads the identity). */
bool _vezor_param_batch_get(vezor_dev_t *dev, vezor_param_item_t *items, int cnt);

/* Whether the calling thread's last call on a device was refused because
 * the device is closing or closed (a close claimed or tore down its handle
 * before the call entered, or before the call began its work), rather
 * than carried out, however it ended; the answer is cleared. A record
 * never opened counts as closed. The Python module raises for such a call
 * on a device it saw open: whether the call reached the library before
 * the close did cannot be told from outside. */
VZ_API bool vz_dev_take_refused_closed(void);

/* Test seam: bound of close's wait for calls in progress (default 200 steps
 * of 100 ms). Only the test tree calls this. */
void vz_dev_set_close_wait_for_test(uint32_t steps, uint32_t step_ms);

/* Capture configuration release at close: the replay name and every name a
 * configuration change replaced (vz_cap_ctrl.cpp). */
void vz_cap_cfg_release(vezor_dev_priv_t *p);

}

#endif
