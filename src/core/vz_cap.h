/*
 * Capture: control and transport events (vz_cap_ctrl.cpp), frame retrieval
 * and dispatch to the caller (vz_cap_frames.cpp).
 *
 * Threads: on_capture_event runs on the transport's thread; everything else
 * on caller threads. Lock order: the ready mutex before the reassembler's
 * lock; the recording mutex on its own (it also guards the capture
 * configuration that the frame path reads).
 */
#ifndef VZ_CAP_H
#define VZ_CAP_H

#include <stdint.h>

#include "vz_dev_priv.h"

/* The pending request of the one caller waiting for frames on a device. */
struct vezor_frame_req {
    uint32_t requested;
    uint32_t remaining;           /* frames still to be delivered */
    uint8_t *pos;                 /* where the next frame goes; null without buffer */
    uint32_t room;                /* bytes left behind pos */
    vezor_frame_info_t *first;    /* receives the first delivered frame's information */
    uint8_t *start;               /* the caller's buffer */
    uint32_t first_full_size;     /* full size of the first frame (before any cut) */
    uint32_t used;                /* bytes delivered into the buffer */
    bool cut;                     /* the one frame delivered was cut to the buffer */
    bool full;                    /* no further frame fits: the request takes no more */
};

/* Room of the scratch buffer that frames go through when only the
 * frame-ready callback takes them (grown for a larger frame). */
#define VZ_CAP_SCRATCH_BYTES 4194304u

/* Marker of frame_raw_proc: drop what was delivered and fetch again. */
#define VZ_CAP_REFETCH 0xDCBA

/* Points of the capture path and of close where a test may hold the thread
 * that reaches them, to open a window between two steps on purpose. */
enum vz_cap_pause_point {
    VZ_PAUSE_START_ENTERED = 1, /* vezor_cap_start counted, before capture control */
    VZ_PAUSE_START_LL,          /* a start about to start the transport */
    VZ_PAUSE_REQ_BEGIN,         /* a frame request about to note its stop generation */
    VZ_PAUSE_WAIT_ASKED,        /* a waiting request after asking the transport for a frame */
    VZ_PAUSE_WAIT_SLEEP,        /* ... about to sleep, ready mutex held */
    VZ_PAUSE_CLOSE_CALLS,       /* a close about to wait for the calls inside the device */
    VZ_PAUSE_CLOSE_BUSY,        /* a close about to wait for an open or close under way */
};

extern "C" {

/* The transport's event callback; arg is the public device record. */
VZ_API void on_capture_event(vezor_ll_dev_t *ll, int evt, void *data, uint32_t len, void *arg);

/* Test seam: fn is called at each pause point with the device (null: none,
 * the default). Only the test tree calls this. */
void vz_cap_set_pause_for_test(void (*fn)(int point, vezor_dev_t *dev));

}

/* Calls the test's pause function, when one is set. */
void vz_cap_pause(int point, vezor_dev_t *dev);

/* Stop request, transport stop, waiting callers woken, recording stopped,
 * ready frames dropped, driver told; the transport's result. */
bool _vezor_cap_stop(vezor_dev_t *dev, vezor_dev_priv_t *p);
/* Capture control's stop, for vezor_cap_stop and close: sets the stop
 * request and wakes every caller waiting for frames, whatever the capture
 * state, and stops a capture that is not stopped; false when the
 * transport's stop failed. Takes the capture control lock. */
bool vz_cap_stop_all(vezor_dev_t *dev, vezor_dev_priv_t *p);
/* vezor_cap_get_frames with its time-out; without 'drain' the frames beyond
 * the count stay ready for the next call instead of being dropped. */
int vz_cap_get_frames_waiting(vezor_dev_t *dev, uint32_t cnt, uint8_t *buf, uint32_t size,
                              vezor_frame_t *frame, bool drain);
/* Ends the wait of every caller waiting for frames: the stop request and a
 * new stop generation, published under the ready mutex. */
void vz_cap_wake_stopped(vezor_dev_priv_t *p);
/* Fetches and drops ready frames until none is left. */
void _cap_flush_frames(vezor_dev_priv_t *p);
/* The callbacks and save switches of the configuration, read under the
 * recording mutex (a caller may change them while frames are dispatched). */
void vz_cap_cfg_snapshot(vezor_dev_priv_t *p, vezor_cap_cfg_t *out);

#endif
