/*
 * The replay-file transport (file_ll_ops): a recording made while capturing
 * stands in for a camera. Open mirrors the recorded device state (the VZ_
 * properties) into the private block and answers parameter requests from
 * it; a reader thread ("LLFileEvtLoop") replays the frames of the stream
 * "VZ_REPLAY" to the capture callback, each behind a synthesized 36-byte
 * stream header, paced by the recorded frame rate or released one at a time
 * by cap_wait ("sync mode").
 *
 * Only the vz_file_ll*.cpp files and the replay tests include this header.
 */
#ifndef VZ_FILE_LL_H
#define VZ_FILE_LL_H

#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ll/vz_ll.h"
#include "record/vz_oni.h"

#define FILE_LL_REPLAY_STREAM "VZ_REPLAY"
#define FILE_LL_DEVICE_STREAM "Device"
#define FILE_LL_WAIT_MS 500       /* one sync-mode wait for a release */
#define FILE_LL_STOPPED_SLEEP_US 300

/* A device parameter met in the recording while frames are read: pushed to
 * the device by the reader thread once it has let go of the reader mutex. */
typedef struct {
    int kind; /* FILE_LL_PUSH_* */
    uint32_t a, b;
    vezor_param_roi_t roi;
} file_ll_push_t;

enum {
    FILE_LL_PUSH_FPS = 1,
    FILE_LL_PUSH_MOD_FREQ,
    FILE_LL_PUSH_DUAL_FREQ,
    FILE_LL_PUSH_HDR,
    FILE_LL_PUSH_ROI
};

/* An embedded calibration file being extracted: written to tmp, renamed to
 * dst once the recording opened. */
typedef struct {
    std::string tmp, dst;
    bool failed = false; /* a write or the close failed: dst stays as it was */
} file_ll_calib_t;

/* The private block of one replay device (vezor_ll_dev_t.priv). */
typedef struct {
    oni_reader_t *reader;
    oni_istream_t *stream;           /* "VZ_REPLAY", set by the property callback */
    std::atomic<uint8_t> sim_mode;   /* set: paced by fps; clear: as fast as released */
    uint32_t dcs_cnt;
    std::atomic<uint32_t> fps;
    uint32_t mod_freq;
    uint32_t intg_us[2];
    uint32_t dual_freq[2];
    uint16_t part_id, wafer_id, chip_id;
    uint32_t serial;
    char calib_fname[300];           /* path prefix + "vezor_param_%u.bin" */
    char product[32];
    uint8_t dev_ver[8];
    vezor_frame_info_t frame_info;
    vezor_param_roi_t roi;
    vezor_param_cap_t cap;           /* max width, height, fps, integration time used */
    FILE *calib_fp;                  /* open only while the open step extracts */
    std::atomic<uint8_t> stop;
    std::atomic<uint8_t> repeat;
    std::atomic<vezor_ll_cap_evt_f> cb;
    std::atomic<void *> cb_arg;
    pthread_t thread;
    bool thread_started;
    std::atomic<uint32_t> exit;
    pthread_cond_t wake_cond;
    pthread_mutex_t wake_mutex;
    bool wake_flag;                  /* under wake_mutex */
    pthread_mutex_t reader_mutex;    /* guards reader, stream, pending */
    /* Held while the reader thread delivers events; capture stop sets the
     * stop flag under it, so nothing is delivered after stop returns. */
    pthread_mutex_t deliver_mutex;

    /* Bookkeeping of this implementation, after the fields above. */
    bool opening;                    /* the reader is parsing the header area */
    vezor_ll_dev_t *ll;
    std::vector<file_ll_push_t> pending; /* parameter pushes met while reading */
    std::vector<file_ll_calib_t> calib;  /* extractions of this open, oldest first */
} file_ll_priv_t;

/* The transport's named functions, with C linkage and exported like the rest
 * of the library's named interface; the core reaches them through
 * file_ll_ops. */
extern "C" {
/* ---- vz_file_ll.cpp ---- */
/* Opens the recording the record names and starts its reader thread: the
 * record, or null. */
VZ_API vezor_ll_dev_t *file_ll_dev_open(vezor_ll_dev_t *ll);
/* Ends the reader thread and frees the private block. */
VZ_API void file_ll_dev_close(vezor_ll_dev_t *ll);
/* ---- vz_file_ll_prop.cpp ---- */
/* Sync mode (frame rate 0), simulation mode (above 999) or the simulated
 * frame rate; takes no lock. */
VZ_API bool file_ll_param_set(vezor_ll_dev_t *ll, const vezor_ll_param_item_t *items, int cnt);
} /* extern "C" */

/* ---- vz_file_ll_prop.cpp ---- */

/* The reader's property callback; arg is the transport device record. */
void _fill_ll_on_get_property(oni_reader_t *r, int kind, const char *name, const void *value,
                              uint32_t size, void *arg);
/* Ends the extractions of the open step: renames each whole file over its
 * target when 'keep' (the open succeeded), else removes what was written. */
void file_ll_calib_finish(file_ll_priv_t *p, bool keep);
/* Pushes the parameters queued by the property callback to the device, on
 * the calling (reader) thread without the reader mutex. */
void file_ll_apply_pending(vezor_ll_dev_t *ll, std::vector<file_ll_push_t> &pending);
bool file_ll_param_get(vezor_ll_dev_t *ll, vezor_ll_param_item_t *items, int cnt);

#endif
