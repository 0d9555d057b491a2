/*
 * IMX570 driver state, its calibration model and the calibration routines:
 * the loader that reads a calibration parameter file into the model, the
 * mount that turns the block of one frequency (or a pair) into per-pixel
 * correction tables cut to the working window, the temperature correction,
 * and the distance kernels of the four raw layouts.
 *
 * Slot 0 of every per-slot field belongs to freq0, slot 1 to freq1 of a
 * frequency pair. Phase units: 32768 are one unambiguous range.
 *
 * Locking: the model, the mount and everything the kernels read belong to
 * the device's state lock (see imx_priv_t).
 */
#ifndef VZ_IMX_H
#define VZ_IMX_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include <atomic>

#include "algo/vz_bpf2d.h"
#include "algo/vz_lens.h"
#include "base/vztele.h"
#include "calib/vz_calib_epc.h"
#include "calib/vz_param.h"
#include "core/vz_drv.h"
#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IMX_CALIB_FREQ_MAX 100
#define IMX_TEMP_COEF_NUM 16
/* Unambiguous range numerator (mm * Hz) as the driver computes it in single
 * precision. */
#define IMX_RANGE_MM_HZ_F32 149896216576.0f

/* Calibration model, one per device (created by the driver's init). */
typedef struct imx_calc_model {
    uint32_t scale_um[2];      /* global scale x 1000 */
    int32_t offset_mm[2];      /* global offset, mm */
    float sfit_amp[2];         /* cyclic error: amp * sin(omega * d + pha) + ofs (mm) */
    float sfit_omega[2];       /* rad / mm */
    float sfit_pha[2];         /* rad */
    float sfit_ofs[2];         /* mm */
    /* Mounted per-pixel tables, 16-byte aligned: plane 0 (scale) then
     * plane 1 (offset, mm), tbl_w x tbl_h floats each. */
    float *drnu_tbl[2];
    uint32_t tbl_w[2], tbl_h[2];
    int16_t temp_cb_ref;       /* 0.1 degC */
    int16_t temp_ib_ref;
    uint8_t drnu_is_table;     /* the loaded DRNU block is a finished table (type 3) */
    calib_temp_desc_t temp_desc[2];
    float temp_coef[2][IMX_TEMP_COEF_NUM]; /* mm per degC */
    calib_drnu_desc_t drnu_desc;   /* loaded block; freq 0: nothing loaded */
    uint8_t *drnu_payload;         /* block data after its header, until mounted */
    uint64_t drnu_payload_len;
} imx_calc_model_t;

typedef struct {
    uint32_t sec, usec;
} imx_time_t;

/* The board temperatures of the latest frame: the frame request writes
 * them while decodes of other threads read them. */
typedef std::atomic<int16_t> imx_i16_t;

/*
 * Driver state of one IMX570 device (the registry row's priv).
 *
 * Locks. The core calls every slot under the device's state lock: those
 * that change state (init, filter switches, notifications, calibration
 * load, use-case switch) hold it exclusively, the decodes, frame
 * information and lens, calibration and use-case reads hold it shared.
 * A field without a note is written only under the exclusive hold (or at
 * init) and read under either: the switches and settings, the model and
 * its mount, frequencies and ranges, the working window and ROI, the lens
 * values. Slots holding it shared write only:
 * - temp_cb, temp_ib: atomic (the frame request writes, decodes read);
 * - the temperature history, monitor time and rate measurement: the frame
 *   request's thread (one request per device at a time); the capture-state
 *   notification resets them under the exclusive hold;
 * - bpf_mutex: the bilateral context and the decode's per-frame buffers
 *   (amp_cache, amp_hash, hyst_mask, spare buffers, decode_warned), which
 *   decodes on several threads share.
 * The driver's process-wide lens record and use-case table have locks of
 * their own (vz_imx_lens.cpp, vz_imx_use_case.cpp). Lock order: the state
 * lock, then bpf_mutex or one of those; none of these is held while
 * taking another.
 */
typedef struct imx_priv {
    const vezor_param_len_bin_t *lens_model;
    uint8_t f_en_pix_calib;
    uint8_t f_en_amp;
    uint8_t f_en_auto_intg;
    uint8_t f_en_sync_delay;
    uint8_t f_en_temp_monitor;
    uint8_t f_en_hdr;
    uint8_t f_en_median;
    uint8_t f_en_offset;
    uint8_t f_en_flyfilter;
    uint8_t f_en_hysteresis;
    uint8_t f_en_bpf2d_iir;
    uint8_t f_en_fill_hole;
    uint8_t f_en_gaus_iir;
    uint8_t dual_freq;
    uint8_t f_en_temp_calib;
    uint32_t f_param_flyfilter_th;
    uint16_t f_param_hysteresis;
    uint16_t f_param_min_amp;
    uint16_t f_param_sync_delay;
    int32_t f_param_offset_mm;
    float f_param_scale;
    pthread_mutex_t bpf_mutex;
    vz_bpf2d_iir_ctx_t bpf_ctx; /* bpf_mutex */
    float f_param_bpf_sigma_spatial;
    float f_param_bpf_sigma_range;
    uint16_t f_param_bpf_range_min;
    uint16_t f_param_bpf_range_max;
    float f_param_gaus_iir_sigma;
    uint8_t f_depth_filter_mode;
    uint8_t *hyst_mask;      /* bpf_mutex */
    uint32_t hyst_mask_size; /* bpf_mutex */
    /* 0.1 degC; atomic: the frame request sets them, the temperature
     * correction of a decode reads them. */
    imx_i16_t temp_cb;
    imx_i16_t temp_ib;
    /* The frame request's thread; the capture-state notification resets
     * them under the exclusive hold. */
    int16_t temp_hist_cb[7];
    int16_t temp_hist_ib[7];
    int16_t temp_hist_idx;
    uint16_t temp_hist_full;
    imx_time_t mon_log_time;
    float fps_measured;      /* frame request thread */
    uint8_t fps_changed;     /* set by the rate's notification, taken by the frame request */
    uint32_t fps;
    uint32_t frame_count;    /* frame request thread, as the next two */
    uint32_t fps_ref_count;
    imx_time_t fps_ref_time;
    uint32_t intg_time;      /* us */
    uint32_t unamb_range;    /* mm, single frequency */
    uint8_t temp_model_flags[3];
    uint8_t temp_coef_freq_mode;
    uint8_t calib_file_valid;
    char param_name[VZ_PARAM_FNAME_ROOM]; /* the whole prefix and file name */
    uint8_t calib_mounted;
    uint16_t roi_row, roi_col;
    uint16_t work_w, work_h;
    uint32_t freq0, freq1;     /* Hz; freq1 0 when single */
    uint32_t unamb_range0, unamb_range1;
    uint32_t amp_hash;         /* bpf_mutex */
    uint32_t *amp_cache;       /* bpf_mutex */
    uint32_t amp_cache_size;   /* bytes; bpf_mutex */
    vz_calib_len_param_t dev_lens;
    uint8_t dev_lens_valid;
    uint8_t lens_file_loaded;
    /* The lens record this device's own text lens file or calibration file
     * gave (also written to the driver's shared record, which devices
     * without one read): another device's files never replace it. */
    vz_calib_len_param_t own_lens;
    uint8_t own_lens_valid;
    void *tele_handle;
    uint8_t calib_freq_cnt;
    uint32_t calib_freqs[IMX_CALIB_FREQ_MAX];
    int32_t hdr_saved_fmt;
    uint32_t cur_use_case;
    uint8_t h_reverse;
    imx_calc_model_t *calc_model;

    /* ---- driver core: the telemetry rows registered under tele_handle ---- */
    vztele_param_t tele_rows[12];

    /* ---- frame decode: per-device state beyond the cache fields above,
     * under bpf_mutex ---- */
    uint8_t decode_warned;     /* IMX_WARNED_* already logged once */
    /* Work buffers of the last decode kept for the next one of the same
     * size (fresh pages cost more than the kernel): an amplitude image
     * (1024-byte aligned, like amp_cache, with which it trades places) and
     * a distance image of spare_px pixels. A decode takes them out of the
     * state and hands them back, so two decodes never share one. */
    uint32_t *spare_amp;
    uint16_t *spare_img;
    uint64_t spare_px;
} imx_priv_t;

/* decode_warned bits */
#define IMX_WARNED_BPF_SIZE 0x01

static inline imx_priv_t *imx_priv(const vezor_drv_t *row)
{
    return row ? (imx_priv_t *)row->priv : NULL;
}

/* ---- model and loader ---- */

/* Creates row's model with its defaults; false without state or memory. */
VZ_API bool imx_calc_model_alloc(vezor_drv_t *row);
/* Unmounts, then frees the model. */
VZ_API void imx_calc_model_free(vezor_drv_t *row);
/* Frees the loaded payload and the tables, clears calib_mounted and the
 * loaded block description. Returns 0. */
VZ_API int imx_calc_unmount_calib(vezor_drv_t *row);
/* The mounted tables belong to freq0 (and freq1 of a pair). */
VZ_API bool imx_calc_calib_match(vezor_drv_t *row);
/* The default temperature model into slot 0, copied to slot 1. */
VZ_API void imx_calc_temp_model_default(vezor_drv_t *row);
/* Reads param_name into *hdr and the model: the DRNU block of freq (0: the
 * first), the temperature blocks and the lens block. True when a DRNU block
 * of freq was loaded (or already was). */
VZ_API bool _cal_load_calib_data(vezor_drv_t *row, uint32_t freq, vezor_param_t *hdr);
/* Unwraps a rising or falling phase sequence in place. */
VZ_API void imx_calc_phase_unwrap(float *v, int32_t n);

/* ---- mount and temperature correction ---- */

/* Mounts freq0: 1, or -1 (defaults set). */
VZ_API int imx_calc_mount_calib(vezor_drv_t *row);
/* Mounts freq0, and freq1 too when pair is nonzero: 1, or -1. */
VZ_API int imx_calc_mount_calib_ex(vezor_drv_t *row, uint8_t pair);
/* Phase correction (32768 = one range) for the current temperatures, frame
 * rate and integration time of a slot. */
VZ_API float _imx_calc_get_temp_corr_phase(imx_priv_t *priv, int32_t slot);

/* ---- driver core ---- */

/* The driver's process-wide lens record (640 x 480 unless a lens file or
 * the calibration file says otherwise): what every device of the driver
 * without a lens of its own reports. Kept in vz_imx_lens.cpp under a lock
 * of its own; reached only through these calls. */
vz_calib_len_param_t imx_lens_record_get(void);
void imx_lens_record_set(const vz_calib_len_param_t *rec);
/* The record takes the lens values of a calibration file's header (the
 * full 640 x 480 image); the record as it then is goes to *out. */
void imx_lens_take_calib_header(const vezor_param_t *h, vz_calib_len_param_t *out);
/* Unambiguous range in whole millimetres of a modulation frequency in Hz,
 * single precision; 0 for frequency 0 and for those below 35 Hz, whose
 * range does not fit in 32 bits. */
uint32_t imx_unamb_range_mm(uint32_t freq);
/* The lens record takes a binary lens model's values (null: nothing). */
void imx_lens_take_model(const vezor_param_len_bin_t *m);
/* The device's product string names an IMX570 ("IMX570-..." or a middle
 * field "Q<n>V<n>"). */
bool imx_is_imx570(const vezor_dev_t *dev);

VZ_API bool imx_init(vezor_drv_t *row, vezor_dev_t *dev);
VZ_API void imx_uninit(vezor_drv_t *row);
VZ_API bool imx_frame_get_info(vezor_drv_t *row, vezor_frame_info_t *info,
                               const vz_frame_desc_t *desc, const uint8_t *data, uint32_t len);
/* Slot 3: one raw frame into raw distances (mode 0), filtered and
 * calibrated distances in mm (mode 1) or a gray image (mode 2). Bytes
 * written (2 w h), or -1 with nothing written or cached: unknown format or
 * mode, a frame or image too short, a layout no kernel decodes, a frame
 * dropped by the interference check. The caller holds the state lock
 * (shared); takes bpf_mutex around the cache and the filters. */
VZ_API int imx_frame_decode(vezor_drv_t *row, void *dst, uint32_t dst_bytes, uint32_t mode,
                            const uint8_t *src, uint32_t src_len, const vezor_frame_info_t *info);
VZ_API int _imx_feature_bfps_need_data(vezor_drv_t *row, uint8_t *buf, uint32_t buf_bytes,
                                       uint32_t n, vezor_frame_info_t *info);
VZ_API int imx_frame_raw_proc(vezor_drv_t *row, uint8_t *buf, uint32_t buf_bytes, uint32_t n,
                              vezor_frame_info_t *info);
/* The device's lens scaled to a w x h image: its lens model (taken into
 * the process-wide record first, in the same locked step), else the
 * device's own values, else the record. False (WRN line) unless the lens
 * size is a nonzero whole multiple of the image's. */
VZ_API bool imx_lens_param_get(vezor_drv_t *row, vz_calib_len_param_t *out, int32_t w, int32_t h);
VZ_API bool imx_drv_lens_param_get(vezor_drv_t *row, vz_calib_len_param_t *out, uint32_t w,
                                   uint32_t h, uint32_t zero);
VZ_API const vezor_param_len_bin_t *imx_len_bin_param_get(vezor_drv_t *row);
VZ_API uint32_t imx_calib_freq_list_get(vezor_drv_t *row, uint32_t *list, uint32_t *count);
VZ_API int imx_use_case_list(vezor_drv_t *row, vezor_use_case_info_t *out, uint8_t n);
VZ_API int imx_use_case_set(vezor_drv_t *row, int uid);
VZ_API int imx_use_case_get_cur(vezor_drv_t *row, vezor_use_case_info_t *out);
VZ_API void imx_on_cap_state(vezor_drv_t *row, uint8_t started);
VZ_API void imx_on_update_fps(vezor_drv_t *row, uint32_t fps);
VZ_API void imx_on_update_intg_time(vezor_drv_t *row, uint32_t value, uint8_t which);
VZ_API void imx_on_update_frame_format(vezor_drv_t *row, uint32_t format);
VZ_API void imx_on_update_mod_freq(vezor_drv_t *row, uint32_t f0, uint32_t f1, uint32_t flag);
VZ_API void imx_on_update_ambient_light_coeff(vezor_drv_t *row, uint16_t coeff);
VZ_API void imx_on_update_roi(vezor_drv_t *row, const vezor_param_roi_t *roi);
/* Remounts the calibration for a frequency (f1 0) or a pair. False (ERR
 * line, nothing changed) for a frequency without a 32-bit range. */
VZ_API bool imx_event_freq_change(vezor_drv_t *row, uint32_t f0, uint32_t f1);
VZ_API int imx_calib_load(vezor_drv_t *row, uint32_t a, uint32_t b, uint32_t c);
VZ_API int imx_reserved0(vezor_drv_t *row, uint32_t a, uint32_t b);
VZ_API int imx_reserved1(vezor_drv_t *row);
VZ_API bool imx_filter_enable(vezor_drv_t *row, vezor_filter_id_e id,
                              const vezor_filter_args_u *args);
VZ_API bool imx_filter_disable(vezor_drv_t *row, vezor_filter_id_e id);

/* ---- distance kernels ----
 * (row, distance out, amplitude out, raw frame, meta bytes per plane copy,
 * w, h, layout code (method << 8) | planes): 1 decoded, 0 refused. */
VZ_API uint32_t imx_calc_dist_calib_none(vezor_drv_t *row, uint16_t *dist, uint32_t *amp,
                                         const uint8_t *src, uint32_t meta, int32_t w, int32_t h,
                                         uint32_t code);
VZ_API uint32_t imx_calc_dist_calib_simple_sincor(vezor_drv_t *row, uint16_t *dist, uint32_t *amp,
                                                  const uint8_t *src, uint32_t meta, int32_t w,
                                                  int32_t h, uint32_t code);
VZ_API uint32_t imx_calc_dist_calib_drnu(vezor_drv_t *row, uint16_t *dist, uint32_t *amp,
                                         const uint8_t *src, uint32_t meta, int32_t w, int32_t h,
                                         uint32_t code);

/* ---- frame decode ---- */

/* Frees what decoding keeps in the state (amplitude cache, hysteresis
 * state, spare work buffers); for the driver's uninit. */
VZ_API void imx_decode_release(imx_priv_t *pv);

/* Gray kernel: fast square root of each pixel's amplitude. flags bit 1: two
 * packed planes (x, y); bit 2: the four packed planes of an HDR frame, the
 * exposure the distance decode chooses; neither: four big-endian DCS planes.
 * 1 written; 0 unless planes is 4 and w h a positive multiple of 4. The
 * caller makes sure src holds the layout. */
#define IMX_GRAY_PACKED 0x02
#define IMX_GRAY_HDR 0x04
VZ_API uint32_t imx_calc_gray(vezor_drv_t *row, uint16_t *out, const uint8_t *src, uint32_t meta,
                              int32_t w, int32_t h, int32_t planes, uint8_t flags);

/* Minimum-amplitude stage on img (n pixels) with the amplitudes amp; keeps
 * the hysteresis state in hyst_mask. Caller holds bpf_mutex. */
VZ_API void _imx_feature_minamp_filter(imx_priv_t *pv, uint16_t *img, const uint32_t *amp,
                                       uint32_t n);

/* The distance filters in their order (median, bilateral, fly-pixel,
 * minimum amplitude, hole filling, amplitude mask) from cur, ping-ponging
 * with other; returns the buffer holding the result. Caller holds
 * bpf_mutex. */
VZ_API uint16_t *imx_filter_chain(imx_priv_t *pv, uint16_t *cur, uint16_t *other,
                                  const uint32_t *amp, uint32_t w, uint32_t h);

/* Rebuilds bpf_ctx for work_w x work_h when its settings differ from the
 * state's (always when force), under bpf_mutex. */
VZ_API void _imx_filter_bpf_reload_parameter(vezor_drv_t *row, bool force);

/* Interference check of a four-DCS frame of w x h pixels (planes of 2 n
 * bytes each after meta bytes of meta data): true when clean. A disturbed
 * frame sends a new sync delay at most once per second (process-wide) and
 * is then dropped (false). */
VZ_API bool imx_interference_check(vezor_drv_t *row, const uint8_t *src, uint64_t usable,
                                   uint32_t meta, uint64_t n);

#ifdef __cplusplus
}
#endif

#endif
