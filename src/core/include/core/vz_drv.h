/*
 * The driver interface the core owns: the one operations table through which
 * it reaches a sensor chip, the registry row that ties a product code to a
 * driver, and what the core needs of the registry, which sits above it (the
 * drivers use core services) and is handed to it at library start-up.
 *
 * A row holds the state of the one device it serves; the core refuses to
 * open a second device on a busy row (vz_drv_claim) rather than have a
 * driver's init overwrite the first device's state.
 */
#ifndef VZ_DRV_H
#define VZ_DRV_H

#include <stdbool.h>
#include <stdint.h>

#include "algo/vz_lens.h"
#include "base/vz_wire.h"
#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The per-pixel lens model of a calibration parameter file (defined with
 * the calibration files). */
typedef struct vezor_param_len_bin vezor_param_len_bin_t;

typedef struct vezor_drv_ops vezor_drv_ops_t;

/* One registry row. */
typedef struct vezor_drv {
    const char *name;           /* printed when found; first 16 bytes become the chip name */
    const char *code;           /* middle field of the product string, compared whole */
    const vezor_drv_ops_t *ops; /* the driver implementation */
    vezor_dev_t *dev;           /* the device served, written by init */
    void *priv;                 /* driver state of that device, from init to uninit */
} vezor_drv_t;

/* Marker of frame_raw_proc: the driver kept the frames and needs more. */
#define VZ_DRV_FRAMES_TAKEN 0xDCBA

/*
 * The 24 operations of one driver, in this order; every slot takes the row
 * first. An empty slot (nullptr) is never called: the core uses the slot's
 * failure value (false / negative / 0 / null / -1 as noted) and skips empty
 * notifications. All run on the thread of the public call that reaches
 * them, under the device's state lock, taken by the core's dispatch:
 * exclusively ("excl" below) for the slots that change driver state, so
 * that nothing else of the driver runs on that device meanwhile; shared
 * ("shared") for the slots that read it, which may run on several threads
 * at once and change nothing but state of their own thread or state behind
 * an inner lock of the driver. A driver keeps no lock of its own for state
 * only exclusive slots write. A slot may call the device's public functions
 * (they come back to the dispatch, which does not lock again); a change
 * notified from inside a shared slot reaches the driver when that slot
 * returns. No slot may wait for frames or call a callback of the caller.
 */
struct vezor_drv_ops {
    /* 0: device open, transport open and identity read. Store dev in the row,
     * create the state. Empty or false: the open fails. excl. */
    bool (*init)(vezor_drv_t *drv, vezor_dev_t *dev);
    /* 1: device close, after the transport closed; release all the state. excl. */
    void (*uninit)(vezor_drv_t *drv);
    /* 2: fill info for one fetched frame; data is the frame cut to len bytes,
     * null with len 0 when dropped. Empty or false: info is zeroed. shared,
     * on the thread of the frame request (one per device at a time). */
    bool (*frame_get_info)(vezor_drv_t *drv, vezor_frame_info_t *info,
                           const vz_frame_desc_t *desc, const uint8_t *data, uint32_t len);
    /* 3: decode a raw frame into a 16-bit image of dst_bytes bytes; mode is a
     * vezor_frame_mode_e (0 raw distance, 1 distance in mm, 2 gray). Bytes
     * written (> 0), 0 nothing, negative failure (also when empty). shared:
     * decodes of one device may run on several threads at once. */
    int (*frame_decode)(vezor_drv_t *drv, void *dst, uint32_t dst_bytes, uint32_t mode,
                        const uint8_t *src, uint32_t src_len, const vezor_frame_info_t *info);
    /* 4: before a frame request waits: the driver may place k frames of its
     * own in buf (at most buf_bytes bytes) and fill info; k > 0 is returned
     * to the caller at once. 0 (also when empty): proceed normally. shared,
     * frame request thread. */
    int (*need_data)(vezor_drv_t *drv, uint8_t *buf, uint32_t buf_bytes, uint32_t n,
                     vezor_frame_info_t *info);
    /* 5: look at n frames placed back to back in buf (buf_bytes bytes; the
     * driver never writes beyond). VZ_DRV_FRAMES_TAKEN: the driver kept them
     * and needs more; other values (0 when empty): they go to the caller.
     * shared, frame request thread. */
    int (*frame_raw_proc)(vezor_drv_t *drv, uint8_t *buf, uint32_t buf_bytes, uint32_t n,
                          vezor_frame_info_t *info);
    /* 6: lens model for a w x h image; the last argument is always 0. Empty:
     * false. shared. */
    bool (*lens_param_get)(vezor_drv_t *drv, vz_calib_len_param_t *out, uint32_t w, uint32_t h,
                           uint32_t zero);
    /* 7: the per-pixel lens model, or null (also when empty); it must stay
     * valid until uninit. shared. */
    const vezor_param_len_bin_t *(*len_bin_param_get)(vezor_drv_t *drv);
    /* 8: copy at most 37 calibrated modulation frequencies (Hz) into list,
     * their number into *count; returns it. Empty: 0. shared. */
    uint32_t (*calib_freq_list_get)(vezor_drv_t *drv, uint32_t *list, uint32_t *count);
    /* 9: write at most n use cases; their number, -1 for bad arguments (and
     * when empty). shared. */
    int (*use_case_list)(vezor_drv_t *drv, vezor_use_case_info_t *out, uint8_t n);
    /* 10: switch to use case uid (after the core set its frequency); 0 or -1.
     * excl. */
    int (*use_case_set)(vezor_drv_t *drv, int uid);
    /* 11: the current use case into out; 0 or -1. shared. */
    int (*use_case_get_cur)(vezor_drv_t *drv, vezor_use_case_info_t *out);
    /* 12: notification: capture started (1, after the transport) or stopped
     * (0). excl, as every notification (12 to 18). */
    void (*on_cap_state)(vezor_drv_t *drv, uint8_t started);
    /* 13: notification: frame rate set. */
    void (*on_update_fps)(vezor_drv_t *drv, uint32_t fps);
    /* 14: notification: which 0: integration time (us); which 1: HDR
     * integration time, nonzero meaning HDR on. */
    void (*on_update_intg_time)(vezor_drv_t *drv, uint32_t value, uint8_t which);
    /* 15: notification: frame format (FRAME_FMT_*) set. */
    void (*on_update_frame_format)(vezor_drv_t *drv, uint32_t format);
    /* 16: notification: modulation frequencies (Hz; f1 0 for single); flag is 0. */
    void (*on_update_mod_freq)(vezor_drv_t *drv, uint32_t f0, uint32_t f1, uint32_t flag);
    /* 17: notification: ambient light coefficient set. */
    void (*on_update_ambient_light_coeff)(vezor_drv_t *drv, uint16_t coeff);
    /* 18: notification: region of interest set. */
    void (*on_update_roi)(vezor_drv_t *drv, const vezor_param_roi_t *roi);
    /* 19: at device open right after init, with (0, 0, 2); negative (also
     * when empty): the open goes on without calibration. No lock: no other
     * thread reaches the device before open ends. The only slot that may
     * fetch frames (the calibration package, through the public calls). */
    int (*calib_load)(vezor_drv_t *drv, uint32_t a, uint32_t b, uint32_t c);
    /* 20, 21: reserved; nothing calls them. */
    int (*reserved0)(vezor_drv_t *drv, uint32_t a, uint32_t b);
    int (*reserved1)(vezor_drv_t *drv);
    /* 22: switch a filter on with its arguments; false (also when empty). excl. */
    bool (*filter_enable)(vezor_drv_t *drv, vezor_filter_id_e id, const vezor_filter_args_u *args);
    /* 23: switch a filter off; false (also when empty). excl. */
    bool (*filter_disable)(vezor_drv_t *drv, vezor_filter_id_e id);
};

/* The registry as the core sees it: the row whose product code matches
 * dev's product string, or null. */
typedef vezor_drv_t *(*vz_drv_find_f)(vezor_dev_t *dev);

/* Library start-up hands the core the registry's lookup; null forgets it
 * (no device then finds a driver). */
void vz_core_set_drv_find(vz_drv_find_f find);

/* The registry row for dev through the lookup handed at start-up; null when
 * none was handed or no row matches. */
vezor_drv_t *vz_core_drv_find(vezor_dev_t *dev);

/*
 * One device per row: claim marks the row busy for 'dev' (false when another
 * device holds it), release frees it when 'dev' holds it. Called by the core
 * around the driver's init and uninit, on the caller's thread.
 */
bool vz_drv_claim(vezor_drv_t *drv, vezor_dev_t *dev);
void vz_drv_release(vezor_drv_t *drv, vezor_dev_t *dev);

#ifdef __cplusplus
}
#endif

#endif
