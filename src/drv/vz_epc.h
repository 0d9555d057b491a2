/*
 * EPC driver: the state of one open device and the operations its files
 * share (calibration mount, distance and gray kernels, frame decode).
 *
 * Raw frames hold planes of w x h samples in the sensor's row order: the
 * sensor reads from the middle of the image outward, raw row 2k being image
 * row h/2 - 1 - k and raw row 2k + 1 image row h/2 + k. Kernels work in that
 * order, and so does the per-pixel calibration table they index; the decoder
 * re-orders the result (not in output mode 4, whose frames come in image
 * order).
 */
#ifndef VZ_EPC_H
#define VZ_EPC_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include <atomic> /* the driver state is reached from C++ only */

#include "algo/vz_bpf2d.h"
#include "calib/vz_calib_epc.h"
#include "core/vz_drv.h"
#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sensor output modes. */
#define EPC_OUT_MODE_ROI 2    /* ROI and binning readout, sensor row order */
#define EPC_OUT_MODE_BINNED 4 /* fixed 160 x 60, image order, samples x 16 */

/* Distance of a pixel the row-pair and single-ended kernels found invalid. */
#define EPC_DIST_INVALID 65500
/* f_param_hdr_intg value that keeps the HDR merge off. */
#define EPC_HDR_INTG_NO_MERGE 0x5AA5

/* Kernel code: (method << 8) | DCS count. */
#define EPC_METHOD_ROW_PAIRS 0x1 /* pair rows two apart */
#define EPC_METHOD_BINNED 0x2    /* 16-bit samples, upper 12 bits count */

/* Room of the calibration file name: the whole path prefix (255
 * characters) and "vezor_param_<u32>.bin", as the file record has. */
#define EPC_PARAM_FNAME_ROOM VZ_PARAM_FNAME_ROOM

/*
 * Locks. The core calls every slot under the device's state lock: those
 * that change state (init, filter switches, notifications, calibration
 * load) hold it exclusively, the decodes, frame information, frame hooks
 * and lens and calibration reads hold it shared. A field without a note is
 * written only under the exclusive hold (or at init) and read under
 * either: the switches and settings, the calibration with its frequency,
 * range and ROI, the frame size, the lens models, the bilateral context
 * (which decodes use under decode_lock). Slots holding it shared write
 * only:
 * - temp_cb, temp_ib: atomic (the frame request writes, decodes read);
 * - the temperature history, monitor time, rate measurement and the rate
 *   boost's frames: the frame request's thread (one request per device at
 *   a time); the capture-state notification resets the first three under
 *   the exclusive hold;
 * - decode_lock: what a decode keeps from frame to frame (amplitude cache,
 *   hysteresis, working image, warnings); two threads may decode frames of
 *   one device, one at a time;
 * - ambient_lock: the ambient-light image, which the frame hook replaces
 *   while the kernels of a decode read it.
 * Lock order: the state lock, then decode_lock, then ambient_lock. The
 * built-in lens model belongs to every EPC device and has a lock of its own
 * (vz_epc_lens.cpp), taken last.
 */
typedef std::atomic<int16_t> epc_i16_t;

typedef struct epc_priv {
    uint32_t out_mode;
    uint8_t f_en_pix_calib;
    uint8_t f_en_minamp;
    uint8_t f_en_auto_intg;
    uint8_t f_en_sync_delay;
    uint8_t f_en_temp_monitor;
    uint8_t f_en_hdr;
    uint8_t f_en_bpf2d_iir;
    uint8_t f_en_offset;
    uint8_t f_en_flyfilter;
    uint8_t f_en_hysteresis;
    uint8_t f_en_bfps;
    uint8_t f_en_sport;
    uint8_t f_en_sys_calib;
    uint8_t f_en_ambient_light;
    uint8_t f_en_temp_calib;
    uint32_t f_param_flyfilter_th;
    uint16_t f_param_hysteresis;
    uint16_t f_param_min_amp;
    uint16_t f_param_sat_ratio;
    uint16_t f_param_sync_delay;
    int32_t f_param_offset_mm;
    uint16_t f_param_hdr_intg;
    float sys_calib_coeff; /* the pair the kernels apply */
    float sys_calib_offset;
    uint16_t ambient_light_coeff;
    vezor_frame_info_t bfps_info; /* frame request thread, as the rest of bfps_ */
    uint8_t *bfps_buf;
    uint32_t bfps_len;
    uint32_t bfps_roll;
    uint8_t sport_sub_mode;
    vz_bpf2d_iir_ctx_t bpf_ctx; /* rebuilt under the exclusive hold; decodes use it under decode_lock */
    float bpf_sigma_spatial, bpf_sigma_range;
    uint16_t bpf_range_min, bpf_range_max;
    /* Hysteresis state of the minimum-amplitude filter: decode_lock.
     * Switching the filter off asks the next decode to drop it
     * (minamp_drop, which a decode clears under decode_lock). */
    uint8_t *minamp_mask;
    uint32_t minamp_mask_len;
    uint8_t minamp_drop;
    /* Tenths of a degree Celsius; atomic: the frame request sets them, a
     * decode's temperature correction reads them. */
    epc_i16_t temp_cb, temp_ib;
    /* The frame request's thread; the capture-state notification resets
     * them under the exclusive hold. */
    int16_t temp_cb_hist[7], temp_ib_hist[7];
    int16_t temp_hist_idx;
    uint16_t temp_hist_full;
    uint32_t temp_log_sec, temp_log_usec;
    float fps_measured;  /* frame request thread */
    uint8_t fps_changed; /* set by the rate's notification, taken by the frame request */
    uint32_t fps_set;
    uint32_t frame_cnt;    /* frame request thread, as the next three */
    uint32_t fps_last_cnt;
    uint32_t fps_last_sec, fps_last_usec;
    uint32_t intg_time;
    uint32_t range_mm;
    uint8_t param_file_ok;
    vezor_param_roi_t roi; /* the calibration is cut to it */
    uint32_t width, height;
    char param_fname[EPC_PARAM_FNAME_ROOM]; /* path prefix + file name; "" none */
    uint32_t mod_freq;
    uint8_t calib_mounted;
    pthread_mutex_t decode_lock;
    uint32_t gray_hash; /* hash of the frame information whose amplitudes are cached; -1 none; decode_lock */
    uint32_t *gray_cache;     /* decode_lock */
    uint32_t gray_cache_len; /* bytes; decode_lock */
    /* Working image of the distance decode, kept from frame to frame so
     * that a decode allocates nothing. */
    uint32_t *decode_buf;     /* decode_lock */
    uint32_t decode_buf_len;  /* bytes; decode_lock */
    pthread_mutex_t ambient_lock;
    uint16_t *ambient_buf;    /* ambient_lock */
    uint32_t ambient_buf_len; /* bytes; ambient_lock */
    uint32_t calib_freq_cnt;
    uint32_t calib_freqs[100];
    uint8_t lens_file_loaded;
    vezor_param_len_bin_t *lens_bin;
    /* The record of this device's own text lens file (also written to the
     * driver's shared record): another device's file never replaces it. */
    vz_calib_len_param_t own_lens;
    uint8_t own_lens_valid;
    /* The lens model of the calibration file, taken from the first mount
     * that brings one and kept until close: callers keep the pointer while
     * frequency changes remount. */
    vezor_param_len_bin_t *calib_lens;
    calib_drnu_result_t calib;
    uint8_t warned; /* EPC_WARNED_*: conditions already reported once; decode_lock */
} epc_priv_t;

#define EPC_WARNED_TABLE_SIZE 0x1 /* per-pixel table of another frame size */
#define EPC_WARNED_BPF_SIZE 0x2   /* depth filter set up for another size */
#define EPC_WARNED_TEMP_CORR 0x4  /* temperature correction beyond a period */

/* ---- calibration mount and temperature correction ---- */

/* Clears the record (scale 1000, offset 0); false without driver state. */
VZ_API bool epc_calc_calib_init(vezor_drv_t *drv);
/* The mounted calibration is that of mod_freq for the driver's ROI. */
VZ_API bool epc_calc_calib_match(vezor_drv_t *drv);
/* Releases the mounted data. */
VZ_API void epc_calc_unmount_clib(vezor_drv_t *drv);
VZ_API void epc_calc_calib_free(vezor_drv_t *drv);
/* Mounts the calibration of mod_freq from param_fname: 1, or -1 with the
 * record cleared. */
VZ_API int epc_calc_mount_calib(vezor_drv_t *drv);
/* The mounted per-pixel table holds exactly w x h pixels (after the cut to
 * the ROI and binning). Internal. */
bool epc_calib_table_fits(const calib_drnu_result_t *c, uint32_t w, uint32_t h);
/* Phase units to take off for the board temperatures and frame rate. */
VZ_API float _epc_calc_get_temp_corr_phase(epc_priv_t *priv);

/* ---- kernels: true when they handled the code; otherwise nothing written ---- */

VZ_API bool epc_calc_dist_nocalib(vezor_drv_t *drv, uint16_t *dist, uint32_t *amp,
                                  const uint16_t *src, uint32_t w, uint32_t h, uint32_t code);
VZ_API bool epc_calc_dist_calib_basic(vezor_drv_t *drv, uint16_t *dist, uint32_t *amp,
                                      const uint16_t *src, uint32_t w, uint32_t h, uint32_t code);
/* Takes ambient_lock for the whole image; false when the calibration does
 * not match the frame. */
VZ_API bool epc_calc_dist_calib_drnu(vezor_drv_t *drv, uint16_t *dist, uint32_t *amp,
                                     const uint16_t *src, uint32_t w, uint32_t h, uint32_t code);
VZ_API bool epc_calc_gray(vezor_drv_t *drv, uint16_t *gray, const uint16_t *src, uint32_t w,
                          uint32_t h, uint32_t code);
/* The calibrated kernels' bodies, for a caller that holds ambient_lock
 * (the decoder, which chooses the kernel under the same lock), and the
 * uncalibrated one's. out (null: sensor order) lets the four-DCS layout
 * write its rows in image order and run a filter on each row just written
 * (vz_epc_px.h). Internal. */
struct epc_row_out;
bool epc_dist_drnu_locked(vezor_drv_t *drv, uint16_t *dist, uint32_t *amp, const uint16_t *src,
                          uint32_t w, uint32_t h, uint32_t code, const struct epc_row_out *out);
bool epc_dist_basic_locked(vezor_drv_t *drv, uint16_t *dist, uint32_t *amp, const uint16_t *src,
                           uint32_t w, uint32_t h, uint32_t code, const struct epc_row_out *out);
bool epc_dist_nocalib_rows(vezor_drv_t *drv, uint16_t *dist, uint32_t *amp, const uint16_t *src,
                           uint32_t w, uint32_t h, uint32_t code, const struct epc_row_out *out);

/* ---- frame decode ---- */

VZ_API int epc_frame_decode(vezor_drv_t *drv, uint16_t *dst, uint32_t dst_bytes, uint32_t mode,
                            const uint16_t *src, uint32_t src_len, const vezor_frame_info_t *info);
VZ_API void epc_hdr_merge(uint32_t *amp, uint16_t *img, uint32_t w, uint32_t h);
VZ_API void epc_sort_rows_u16(uint16_t *dst, const uint16_t *src, uint32_t w, uint32_t h);
VZ_API void epc_sort_rows_u32(uint32_t *dst, const uint32_t *src, uint32_t w, uint32_t h);
VZ_API void epc_unsort_rows_u16(uint16_t *dst, const uint16_t *src, uint32_t w, uint32_t h);
/* Fletcher-style hash of the 100-byte frame information record. */
VZ_API uint32_t epc_frame_info_hash(const vezor_frame_info_t *info);

/* ---- frame information, raw-frame pre-processing and the rate boost ---- */

VZ_API bool epc_frame_get_info(vezor_drv_t *drv, vezor_frame_info_t *info,
                               const vz_frame_desc_t *desc, const uint8_t *data, uint32_t len);
VZ_API void epc_on_cap_state(vezor_drv_t *drv, uint8_t started);
VZ_API int epc_frame_raw_proc(vezor_drv_t *drv, uint8_t *buf, uint32_t buf_bytes, uint32_t n,
                              vezor_frame_info_t *info);
VZ_API int _epc_feature_bfps_need_data(vezor_drv_t *drv, uint8_t *buf, uint32_t buf_bytes,
                                       uint32_t n, vezor_frame_info_t *info);

/* ---- sensor features run by the decoder ---- */

VZ_API void _feature_auto_intg(vezor_drv_t *drv, const vezor_frame_info_t *info,
                               const uint16_t *src, uint32_t src_len);
/* False: the frame showed interference and is rejected. */
VZ_API bool _epc_feature_sync_delay(vezor_drv_t *drv, const vezor_frame_info_t *info,
                                    const uint16_t *src, uint32_t src_len);
VZ_API void _epc_feature_minamp_filter(epc_priv_t *priv, uint16_t *img, const uint32_t *amp,
                                       uint32_t n);

/* ---- driver core: set-up, calibration load, notifications, lens, filters ---- */

/* Row and state of an open EPC device; null when the row has none. */
static inline epc_priv_t *epc_priv_of(vezor_drv_t *drv)
{
    return drv ? (epc_priv_t *)drv->priv : (epc_priv_t *)0;
}

/* Sensor registers of the camera ('w' write, 'r' read): 0, or -1 after an
 * ERROR line. */
VZ_API int _epc_reg_rw(vezor_drv_t *drv, char op, uint32_t reg, uint16_t count, uint32_t *vals);
VZ_API bool epc_drv_init(vezor_drv_t *drv, vezor_dev_t *dev);
/* The state of a row whose sensor is set up; false when it cannot be made. */
VZ_API bool epc_init(vezor_drv_t *drv);
VZ_API void epc_uninit(vezor_drv_t *drv);
VZ_API int epc_calib_load(vezor_drv_t *drv, uint32_t a, uint32_t b, uint32_t c);
/* Mounts the calibration of f0 (0: the file's first) and sets the range;
 * a frequency pair is refused. */
VZ_API void epc_event_freq_change(vezor_drv_t *drv, uint32_t f0, uint32_t f1);

VZ_API void epc_on_update_fps(vezor_drv_t *drv, uint32_t fps);
VZ_API void epc_on_update_intg_time(vezor_drv_t *drv, uint32_t value, uint8_t which);
VZ_API void epc_on_update_frame_format(vezor_drv_t *drv, uint32_t format);
VZ_API void epc_on_update_mod_freq(vezor_drv_t *drv, uint32_t f0, uint32_t f1, uint32_t flag);
VZ_API void epc_on_update_ambient_light_coeff(vezor_drv_t *drv, uint16_t coeff);
VZ_API void epc_on_update_roi(vezor_drv_t *drv, const vezor_param_roi_t *roi);

/* The built-in lens model, overwritten by a lens file found at init: the
 * driver's, shared by every EPC device, read and written only under the
 * lock of vz_epc_lens.cpp (a test may set it while no device is open). */
extern vz_calib_len_param_t epc_default_len_param;
/* A copy of it, taken under that lock. */
vz_calib_len_param_t epc_lens_record_get(void);
VZ_API bool epc_lens_param_get(vezor_drv_t *drv, vz_calib_len_param_t *out, uint32_t w,
                               uint32_t h, uint32_t zero);
VZ_API const vezor_param_len_bin_t *epc_len_bin_param_get(vezor_drv_t *drv);
VZ_API uint32_t epc_calib_freq_list_get(vezor_drv_t *drv, uint32_t *list, uint32_t *count);
/* Searches the lens files of the device (with and without its parameter id,
 * binary before text); the first that loads replaces the built-in model. */
void epc_lens_file_search(vezor_drv_t *drv);
/* Rebuilds the device's undistortion map for width x height; a size the
 * lens model does not serve keeps the map as it is. */
void epc_lens_map_rebuild(vezor_drv_t *drv);

VZ_API bool epc_filter_enable(vezor_drv_t *drv, vezor_filter_id_e id,
                              const vezor_filter_args_u *args);
VZ_API bool epc_filter_disable(vezor_drv_t *drv, vezor_filter_id_e id);
/* Sets the bilateral context up again with the requested parameters when
 * they changed, or always when forced. */
VZ_API void _epc_filter_bpf_reload_parameter(vezor_drv_t *drv, bool force);

VZ_API int epc_use_case_list(vezor_drv_t *drv, vezor_use_case_info_t *out, uint8_t n);
VZ_API int epc_reserved0(vezor_drv_t *drv, uint32_t a, uint32_t b);
VZ_API int epc_reserved1(vezor_drv_t *drv);

#ifdef __cplusplus
}
#endif

#endif
