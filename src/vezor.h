/*
 * libvezor: SDK of the Vezor family of time-of-flight depth cameras.
 *
 * The device interface. Plain C, usable from C, C++ and SWIG. Record
 * layouts (field order and widths) are part of the interface; the sizes
 * noted beside them are those of the 32-bit x86 target.
 */
#ifndef VEZOR_H
#define VEZOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifndef VZ_API
#if defined(__GNUC__)
#define VZ_API __attribute__((visibility("default")))
#else
#define VZ_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VZ_NAME "VEZOR"
#define VZ_VERSION_MAJOR 1
#define VZ_VERSION_MINOR 82
#define VZ_VERSION_REV 7
#ifndef VZ_GIT_REV
#define VZ_GIT_REV "0000000"
#endif
#define VZ_VERSION_STR "v1.82.7-201124-" VZ_GIT_REV

#define VZ_SEEK_SET 0
#define VZ_SEEK_CUR 1
#define VZ_SEEK_END 2

/* Capture result codes. */
#define VEZOR_ERR_CAP_FRAME_DISCARD 3
#define VEZOR_ERR_CAP_WRONG_STATE (-2)
#define VEZOR_ERR_CAP_CANCEL (-3)
#define VEZOR_ERR_CAP_TIMEOUT (-5)
#define VEZOR_ERR_CAP_STALL (-7)
#define VEZOR_ERR_CAP_ERROR (-8)
#define VEZOR_ERR_CAP_EOF (-9)
#define VEZOR_ERR_CAP_UNKNOWN (-10)

typedef enum {
    DEV_IF_USB = 0,
    DEV_IF_ETH = 1,
    DEV_IF_FILE = 2,
    DEV_IF_NONE = 99
} vezor_dev_if_e;

typedef struct vezor_dev_if_info_usb {
    uint8_t usb_bus_num;
    uint8_t usb_port_num;
    uint8_t usb_dev_addr; /* 255 matches any address */
    uint8_t usb_speed;    /* 1 low, 2 full, 3 high, 4 super */
    char product[16];
    char vendor[16];
} vezor_dev_if_info_usb;

typedef struct vezor_dev_if_info_eth {
    uint8_t addr[16];
    uint8_t reserved[16];
    uint32_t token;
    uint32_t cid;
} vezor_dev_if_info_eth;

typedef struct vezor_dev_if_info_fil {
    void *fd;    /* neither set nor read by the library */
    char *fname; /* replay file path */
} vezor_dev_if_info_fil;

typedef struct {
    vezor_dev_if_e type;
    union {
        vezor_dev_if_info_usb usb;
        vezor_dev_if_info_eth eth;
        vezor_dev_if_info_fil fil;
    } info;
} vezor_dev_if_info_t;

typedef union {
    uint16_t version[4];
    struct {
        uint16_t hw_ver;
        uint16_t sw_ver;
        uint16_t sw2_ver;
        uint16_t hw2_ver;
    } ver;
} vezor_dev_ver_u;

/* The public device record (180 bytes). */
typedef struct {
    void *handler; /* private handle; null while not open */
    vezor_dev_if_info_t if_info;
    char product[32];
    char vendor[32];
    char serial[32];
    uint64_t dev_id;
    vezor_dev_ver_u version;
    char *expath; /* path prefix, not owned by the record */
    void *lock;   /* reader-writer lock guarding api_flag */
    void *user_data0;
    void *user_data1;
    uint8_t init_flag;
    uint8_t alloc_flag;
    uint8_t api_flag;
} vezor_dev_t;

typedef struct {
    float cx;
    float cy;
    float fx;
    float fy;
    float dcoef[16];
    uint8_t n_dcoef;
} vezor_len_param_t;

typedef enum {
    LOG_LEVEL_TRACE = 0,
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_NOTICE1 = 2,
    LOG_LEVEL_NOTICE2 = 3,
    LOG_LEVEL_INFO = 4,
    LOG_LEVEL_WARN = 5,
    LOG_LEVEL_ERROR = 6,
    LOG_LEVEL_NONE = 7
} vezor_log_level_e;

typedef enum {
    DEV_RST_DEV = 0,
    DEV_RST_CAM0 = 1,
    DEV_RST_CAM1 = 2,
    DEV_RST_USB = 3,
    DEV_RST_IR1 = 4,
    DEV_RST_IR2 = 5,
    DEV_RST_MCU = 8,
    DEV_RST_CNT = 9
} vezor_dev_rst_e;

enum vezor_dev_mode_e {
    DEV_MODE_NORMAL = 0,
    DEV_MODE_DFU = 1,
    DEV_MODE_TEST = 8,
    DEV_MODE_DATA_UP = 9
};

typedef enum {
    DEV_REG_RESERVED = 0,
    DEV_REG_CAM0 = 1,
    DEV_REG_CAM1 = 2,
    DEV_REG_IR_0 = 4,
    DEV_REG_IR_1 = 5,
    DEV_REG_IR_2 = 6,
    DEV_REG_IR_3 = 7
} vezor_dev_reg_e;

enum vezor_frame_fmt_e {
    FRAME_FMT_DCSx1 = 0,
    FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2 = 1,
    FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4 = 2,
    FRAME_FMT_DUAL_MGX_PN_NOPIDELAY_DCSx1 = 3,
    FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1 = 4,
    FRAME_FMT_SINGLE_MGX_PN_PIDELAY_DCSx4 = 5,
    FRAME_FMT_DUAL_MGX_PN_PIDELAY_DCSx2 = 6,
    FRAME_FMT_SINGLE_MGX_PN_NOPIDELAY_DCSx2 = 7,
    FRAME_FMT_SINGLE_MGX_SINE_NOPIDELAY_DCSx2 = 8,
    FRAME_FMT_PHASE = 10,
    FRAME_FMT_GRAY = 11,
    FRAME_FMT_LOSSY = 12,
    FRAME_FMT_QI = 13,
    FRAME_FMT_QI_DUAL_FREQ = 14,
    FRAME_FMT_HDR_8DCS = 15,
    FRAME_FMT_QI_SHIFT_LOSSLESS = 16,
    FRAME_FMT_QI_SHIFT_LOSSLESS_DUAL_FREQ = 17,
    FRAME_FMT_AB_DCSx4_RAW = 37,
    FRAME_FMT_CNT = 38
};

typedef enum {
    PARAM_DEV_MODE = 0,
    PARAM_MOD_FREQ = 1,
    PARAM_INFO_VENDOR = 2,
    PARAM_INFO_PRODUCT = 3,
    PARAM_INFO_CAPABILITY = 4,
    PARAM_INFO_SERIAL = 5,
    PARAM_INFO_VERSION = 6,
    PARAM_INFO_SENSOR = 7,
    PARAM_INFO_CALIB = 8,
    PARAM_ROI = 9,
    PARAM_FRAME_FORMAT = 10,
    PARAM_ILLUM_POWER = 11,
    PARAM_FRAME_RATE = 12,
    PARAM_INTG_TIME = 13,
    PARAM_PHASE_CORR = 14,
    PARAM_TEMP = 15,
    PARAM_HDR_INTG_TIME = 16,
    PARAM_SYNC_DELAY = 17,
    PARAM_SYS_CALIB_COEFF = 18,
    PARAM_SYNC_SYS_TIME = 19,
    PARAM_AMBIENT_LIGHT_COEFF = 20,
    PARAM_DUAL_MOD_FREQ = 21,
    PARAM_INFO_LENS = 22,
    PARAM_FLIP = 23,
    PARAM_RESERVED = 24,
    PARAM_INFO_CALIB_FREQ = 25,
    PARAM_DEL_CALIB_DATA = 26,
    PARAM_DEV_CAPTURE_CFG = 27,
    PARAM_ILLUM1_POWER = 28,
    PARAM_ILLUM2_POWER = 29,
    PARAM_ILLUM3_POWER = 30,
    PARAM_ENUM_COUNT = 31
} vezor_dev_param_e;

enum vezor_bin_data_type_e {
    BIN_DATA_TYPE_MCU = 0,
    BIN_DATA_TYPE_TFC = 1,
    BIN_DATA_TYPE_CALIB = 2
};

enum vezor_binning_mode_e {
    VZ_BINNING_1X1 = 0,
    VZ_BINNING_2X2 = 1,
    VZ_BINNING_4X4 = 2,
    VZ_BINNING_8X8 = 3,
    VZ_BINNING_2X4 = 4,
    VZ_BINNING_CNT = 5
};

/* Parameter records: byte-packed, their bytes travel to the device unchanged
 * (little-endian). */
#pragma pack(push, 1)

/* Region of interest (13 bytes). */
typedef struct {
    uint16_t srow;
    uint16_t erow;
    uint16_t scol;
    uint16_t ecol;
    uint8_t binning; /* enum vezor_binning_mode_e */
    uint32_t max_fsize;
} vezor_param_roi_t;

/* Device capability (12 bytes). */
typedef struct vezor_cap {
    uint16_t max_frame_width;
    uint16_t max_frame_height;
    uint16_t max_frame_depth;
    uint16_t max_fps;
    uint16_t max_intg_us;
    uint8_t illum_board_type;
    uint8_t sensor_board_type;
} vezor_param_cap_t;

/* The value of one parameter (18 bytes). */
typedef union {
    uint8_t raw[18];
    uint32_t dev_mode;
    uint32_t mod_freq;
    char info_vendor[18];
    char info_product[18];
    vezor_param_cap_t info_capability;
    struct {
        uint32_t serial[3];
    } info_serial;
    struct {
        uint16_t hw_ver;
        uint16_t sw_ver;
        uint16_t sw2_ver;
        uint16_t hw2_ver;
    } info_version;
    struct {
        uint16_t part_ver;
        uint16_t chip_id;
        uint16_t wafer_id;
    } chip_info;
    struct {
        uint8_t valid;
        uint8_t flag;
        uint32_t ID;
        uint32_t timestamp;
        uint32_t fsize;
        uint32_t datasize;
    } cinfo;
    struct {
        float cx;
        float cy;
        float fx;
        float fy;
    } lens_param;
    struct {
        uint8_t total_cnt;
        uint8_t remain_cnt;
        uint8_t freq[4];
    } calib_freq;
    struct {
        uint32_t format;
    } frame_format;
    struct {
        uint32_t fps;
    } frame_rate;
    struct {
        uint8_t random_delay_en;
        uint16_t delay;
    } sync_delay;
    vezor_param_roi_t roi;
    struct {
        uint8_t percent;
        uint8_t ch;
    } illum_power;
    struct {
        uint16_t intg_us;
        uint16_t intg_us_param;
    } intg;
    struct {
        uint16_t intg_3dhdr;
    } intg_hdr;
    struct {
        uint16_t corr1;
        uint16_t corr2;
    } phase_corr;
    struct {
        int16_t tl_cal;
        int16_t tr_cal;
        int16_t bl_cal;
        int16_t br_cal;
        int16_t ib_cal;
    } temp;
    struct {
        uint32_t mod_freq;
        float offset;
        float coeff;
        uint32_t random_freq;
        uint8_t valid;
        uint8_t frm_format;
    } sys_calib_coeff;
    struct {
        uint32_t sec;
        uint32_t us;
    } sync_time;
    struct {
        uint32_t mod_freq0;
        uint32_t mod_freq1;
    } dual_freq;
    struct {
        uint32_t mode;
        uint32_t frames_per_trig;
    } cap_cfg;
    uint32_t calib_data_type;
    uint16_t ambient_light_coeff;
} vezor_param_val_u;

#pragma pack(pop)

/* One parameter of a batch (24 bytes; not packed, its value follows the
 * length byte directly). */
typedef struct {
    vezor_dev_param_e param_id;
    uint8_t param_val_len;
    vezor_param_val_u param_val;
} vezor_param_item_t;

enum vezor_frame_mode_e {
    VZ_FRAME_FMT_RAW_DIST = 0,
    VZ_FRAME_FMT_DISTANCE = 1,
    VZ_FRAME_FMT_GRAY = 2,
    VZ_FRAME_FMT_PCLOUD = 3,
    VZ_FRAME_FMT_RGB = 4
};

/* The description of one frame (100 bytes). */
typedef struct {
    uint32_t frame_size;
    uint16_t frame_format;
    uint16_t frame_idx;
    uint32_t width;
    uint32_t height;
    uint8_t depth;
    uint8_t pixel_format;
    uint16_t priv_code;
    int16_t temp0; /* tenths of a degree Celsius (CB) */
    int16_t temp1; /* tenths of a degree Celsius (IB) */
    uint32_t rx_ts;
    uint32_t rx_us;
    uint8_t dist_is_z;
    uint8_t reserved[3];
    uint32_t meta_size;
    uint32_t meta_intg;
    uint32_t reserved2[14];
} vezor_frame_info_t;

typedef struct {
    vezor_frame_info_t frame_info;
    void *frame_data;
} vezor_frame_t;

typedef void (*vezor_cap_frdy_f)(vezor_dev_t *dev, vezor_frame_t *frame);
typedef bool (*vezor_cap_err_f)(vezor_dev_t *dev, int32_t code, void *arg);

typedef struct {
    uint32_t cache_frames_cnt;
    vezor_cap_frdy_f on_frame_ready;
    vezor_cap_err_f on_error;
    uint8_t en_save_manually;
    uint8_t en_save_replay;
    uint8_t en_save_dist_u16;
    uint8_t en_save_gray_u16;
    char *fname_replay;
    uint8_t en_fdev_rewind;
} vezor_cap_cfg_t;

/* Everything the library knows about an open device (960 bytes). */
typedef struct {
    struct {
        char *vendor;
        char *product;
        char *serial;
        uint8_t reserved[128];
    } desc;
    struct {
        uint64_t dev_id;
        char *uri;
        uint32_t serial[3];
        uint8_t reserved[128];
    } id;
    struct {
        uint16_t hw_ver;
        uint16_t sw_ver;
        uint16_t sw2_ver;
        uint16_t hw2_ver;
        uint8_t reserved[64];
    } ver;
    struct {
        uint16_t max_frame_width;
        uint16_t max_frame_height;
        uint16_t max_frame_depth;
        uint16_t max_fps;
        uint16_t max_intg_us;
        uint8_t reserved[128];
    } cap;
    struct {
        char name[16]; /* not terminated when the name has 16 or more characters */
        uint32_t type_id;
        uint32_t uniq_id;
        uint8_t reserved[64];
    } chip;
    struct {
        char *data_fpath;
        uint32_t *freq_list;
        uint32_t n_freq;
        uint8_t flag;
        uint32_t timestamp;
        uint32_t fsize;
        uint32_t datasize;
        uint8_t reserved[256];
    } calib;
    vezor_len_param_t lens;
} vezor_dev_info_t;

/* Text of a capture result code; "**UNKNOWN**" for codes outside the list. */
VZ_API const char *vezor_error_name(int32_t code);

/* ---- library ---- */

/* Starts the library once per process (later calls do nothing): log file
 * 'log_fname' (null: "vezor_YYYYMMDD.log", empty: none), transports, colour
 * map. */
VZ_API void vezor_init(const char *log_fname);
VZ_API void vezor_uninit(void);
/* Console level, file level and transport library level. */
VZ_API void vezor_log_cfg(vezor_log_level_e console, vezor_log_level_e file,
                          vezor_log_level_e transport);
/* Directory of the per-device calibration and lens files (at most 255
 * characters kept); missing directories are created. */
VZ_API void vezor_path_set(const char *prefix);
VZ_API const char *vezor_path_get(void);

/* ---- devices ---- */

/* Fills at most 'room' records with the devices found; their number. */
VZ_API int vezor_dev_list(vezor_dev_t *list, int room);
VZ_API vezor_dev_t *vezor_dev_open_by_fd(int fd);
/* Opens the device the record names (null: the first device found, in a
 * library-owned record); the record, or null. */
VZ_API vezor_dev_t *vezor_dev_open(vezor_dev_t *dev);
/* usb://bus:port[:address], eth://cid[:token]@address, file://path or a
 * plain path. The record belongs to the library and is freed by close. */
VZ_API vezor_dev_t *vezor_dev_open_by_uri(const char *uri);
VZ_API void vezor_dev_close(vezor_dev_t *dev);
VZ_API char *vezor_dev_get_uri(vezor_dev_t *dev, char *buf, int size);
VZ_API vezor_dev_info_t *vezor_dev_get_info(vezor_dev_t *dev, vezor_dev_info_t *info);
VZ_API bool vezor_dev_reset(vezor_dev_t *dev, vezor_dev_rst_e target);

/* ---- capture ---- */

/* Capture configuration (copied; the file name is duplicated). During
 * capture the cache count cannot change. */
VZ_API bool vezor_cap_config_set(vezor_dev_t *dev, const vezor_cap_cfg_t *cfg);
/* The handle's configuration; its file name stays the library's. */
VZ_API void vezor_cap_config_get(vezor_dev_t *dev, vezor_cap_cfg_t *cfg);
VZ_API void vezor_cap_set_callback_on_frame_ready(vezor_dev_t *dev, vezor_cap_frdy_f cb);
VZ_API void vezor_cap_set_callback_on_error(vezor_dev_t *dev, vezor_cap_err_f cb);
VZ_API bool vezor_cap_is_ongoing(vezor_dev_t *dev);
VZ_API bool vezor_cap_start(vezor_dev_t *dev);
VZ_API bool vezor_cap_stop(vezor_dev_t *dev);
/* Waits for up to 'cnt' frames into buf (back to back, 'size' bytes); the
 * number delivered, 0 at the time-out, or a negative VEZOR_ERR_CAP_* code.
 * Frames already delivered win over an error: when capture ends or fails
 * after some frames of the request were copied to buf, the call returns
 * their number and the error code stays pending, returned by the next call
 * (and handed to the error callback). Callbacks run on the calling thread. */
VZ_API int vezor_cap_get_frames(vezor_dev_t *dev, uint32_t cnt, uint8_t *buf, uint32_t size,
                                vezor_frame_t *frame);
/* One ready frame without waiting; 0 when none is ready. */
VZ_API int vezor_cap_get_frame(vezor_dev_t *dev, uint8_t *buf, uint32_t size,
                               vezor_frame_t *frame);
/* One frame, starting and stopping capture around it when stopped. */
VZ_API bool vezor_cap_snapshot(vezor_dev_t *dev, uint8_t *buf, uint32_t size,
                               vezor_frame_t *frame);
/* Appends a frame to the recording when saving is manual: 0; -22 for bad
 * arguments or frame information of another size; VEZOR_ERR_CAP_EOF when
 * nothing records manually; VEZOR_ERR_CAP_ERROR when the write failed. */
VZ_API int vezor_cap_save_frame(vezor_dev_t *dev, const uint8_t *frame, uint32_t len,
                                const vezor_frame_info_t *info);
/* Moves a replay-file device to frame 'idx' from 'whence' (VZ_SEEK_*): the
 * transport's result; -1 for any other device. */
VZ_API int vezor_cap_seek_frame(vezor_dev_t *dev, int idx, int whence);

/* ---- parameters and registers ---- */

VZ_API bool vezor_param_batch_set(vezor_dev_t *dev, const vezor_param_item_t *items, int cnt);
VZ_API bool vezor_param_batch_get(vezor_dev_t *dev, vezor_param_item_t *items, int cnt);
VZ_API bool vezor_reg_batch_write(vezor_dev_t *dev, vezor_dev_reg_e target, uint32_t base,
                                  const uint32_t *vals, uint16_t cnt);
VZ_API bool vezor_reg_batch_read(vezor_dev_t *dev, vezor_dev_reg_e target, uint32_t base,
                                 uint32_t *vals, uint16_t cnt);

typedef enum {
    VEZOR_FILTER_ID_LEN_CALIB = 0,
    VEZOR_FILTER_ID_PIXEL_CALIB = 1,
    VEZOR_FILTER_ID_DEPTH_FILTER = 2,
    VEZOR_FILTER_ID_RESERVED = 3,
    VEZOR_FILTER_ID_AMP = 4,
    VEZOR_FILTER_ID_AUTO_INTG = 5,
    VEZOR_FILTER_ID_SYNC_DELAY = 6,
    VEZOR_FILTER_ID_TEMP_MONITOR = 7,
    VEZOR_FILTER_ID_HDR = 8,
    VEZOR_FILTER_ID_OFFSET = 9,
    VEZOR_FILTER_ID_SPORT_MODE = 10,
    VEZOR_FILTER_ID_SYS_CALIB = 11,
    VEZOR_FILTER_ID_AMBIENT_LIGHT_CALIB = 12,
    VEZOR_FILTER_ID_FLYNOISE = 13,
    VEZOR_FILTER_ID_TEMP_CALIB = 14,
    VEZOR_FILTER_ID_MEDIAN = 2,
    /* Follows the alias, so it is 3: not a bound of the filter ids (0..14). */
    VEZOR_FILTER_CNT
} vezor_filter_id_e;

/* Argument of vezor_filter_enable (4 bytes); each filter reads its member. */
typedef union {
    uint32_t raw;
    uint8_t case_idx;
    uint32_t lens_id;
    uint16_t min_amp;
    uint16_t sat_ratio;
    uint16_t sync_delay;
    int16_t temp_threshold;
    struct {
        uint16_t intg_3d;
        uint16_t intg_3dhdr;
    } intg;
    uint8_t median_ksize;
    struct {
        int16_t offset_mm;
        int16_t scale_x1000;
    };
    uint8_t sport_mode;
    uint16_t k_ambient_light;
    struct {
        uint8_t col_reduction;
        uint8_t row_reduction;
    } binning_info;
    struct {
        uint8_t depth_filter_mode; /* 240: edge-preserving (bilateral) filter */
        uint8_t depth_filter_strength;
    };
    struct {
        uint8_t fly_noise_threshold; /* above 31 taken as 31 */
    };
} vezor_filter_args_u;

/* 0 when the driver switched the filter on, -1 otherwise. 'unused' is not
 * read. */
VZ_API int vezor_filter_enable(vezor_dev_t *dev, vezor_filter_id_e id,
                               const vezor_filter_args_u *args, int32_t unused);
VZ_API int vezor_filter_disable(vezor_dev_t *dev, vezor_filter_id_e id);

typedef enum {
    VEZOR_CMAP_EPC,
    VEZOR_CMAP_HSV,
    VEZOR_CMAP_BWR,
    VEZOR_CMAP_JET,
    VEZOR_CMAP_GIST_RAINBOW,
    VEZOR_CMAP_RAINBOW,
    VEZOR_CMAP_SPECTRAL,
    VEZOR_CMAP_VIRIDIS,
    VEZOR_CMAP_INFERNO,
    VEZOR_CMAP_PLASMA,
    VEZOR_CMAP_MAGMA,
    VEZOR_CMAP_BLUES,
    VEZOR_CMAP_BUGN,
    VEZOR_CMAP_BUPU,
    VEZOR_CMAP_GNBU,
    VEZOR_CMAP_GREENS,
    VEZOR_CMAP_GREYS,
    VEZOR_CMAP_ORANGES,
    VEZOR_CMAP_ORRD,
    VEZOR_CMAP_PUBU,
    VEZOR_CMAP_PUBUGN,
    VEZOR_CMAP_PURD,
    VEZOR_CMAP_PURPLES,
    VEZOR_CMAP_RDPU,
    VEZOR_CMAP_REDS,
    VEZOR_CMAP_YLGN,
    VEZOR_CMAP_YLGNBU,
    VEZOR_CMAP_YLORBR,
    VEZOR_CMAP_YLORRD,
    VEZOR_CMAP_AFMHOT,
    VEZOR_CMAP_AUTUMN,
    VEZOR_CMAP_BONE,
    VEZOR_CMAP_COOL,
    VEZOR_CMAP_COPPER,
    VEZOR_CMAP_GIST_HEAT,
    VEZOR_CMAP_GRAY,
    VEZOR_CMAP_HOT,
    VEZOR_CMAP_PINK,
    VEZOR_CMAP_SPRING,
    VEZOR_CMAP_SUMMER,
    VEZOR_CMAP_WINTER,
    VEZOR_CMAP_BRBG,
    VEZOR_CMAP_COOLWARM,
    VEZOR_CMAP_PIYG,
    VEZOR_CMAP_PRGN,
    VEZOR_CMAP_PUOR,
    VEZOR_CMAP_RDBU,
    VEZOR_CMAP_RDGY,
    VEZOR_CMAP_RDYLBU,
    VEZOR_CMAP_RDYLGN,
    VEZOR_CMAP_SEISMIC,
    VEZOR_CMAP_GIST_EARTH,
    VEZOR_CMAP_TERRAIN,
    VEZOR_CMAP_OCEAN,
    VEZOR_CMAP_GIST_STERN,
    VEZOR_CMAP_BRG,
    VEZOR_CMAP_CMRMAP,
    VEZOR_CMAP_CUBEHELIX,
    VEZOR_CMAP_GNUPLOT,
    VEZOR_CMAP_GNUPLOT2,
    VEZOR_CMAP_GIST_NCAR,
    VEZOR_CMAP_NIPY_SPECTRAL,
    VEZOR_CMAP_FLAG,
    VEZOR_CMAP_PRISM,
    VEZOR_CMAP_COUNT
} vezor_cmap_palette_e;

typedef enum {
    VEZOR_CMAP_OUTFMT_RGB = 0,
    VEZOR_CMAP_OUTFMT_RGBA = 1,
    VEZOR_CMAP_OUTFMT_BGR = 2,
    VEZOR_CMAP_OUTFMT_BGRA = 3,
    VEZOR_CMAP_OUTFMT_RGB32 = 4,
    VEZOR_CMAP_OUTFMT_BGR32 = 5,
    VEZOR_CMAP_OUTFMT_ARGB = 6,
    VEZOR_CMAP_OUTFMT_ABGR = 7,
    VEZOR_CMAP_OUTFMT_COUNT = 8
} vezor_cmap_outfmt_e;

typedef struct vezor_cmap_cfg {
    vezor_cmap_palette_e color_palette;
    uint8_t histeq_en;
} vezor_cmap_cfg_t;

typedef enum {
    VEZOR_FRAME_SAVE_FLOAT32 = 0,
    VEZOR_FRAME_SAVE_UINT32 = 1,
    VEZOR_FRAME_SAVE_UINT16 = 2,
    VEZOR_FRAME_SAVE_UINT8 = 3
} vezor_frame_save_fmt_t;

typedef enum {
    VEZOR_PCL_FORMAT_XYZ = 0,
    VEZOR_PCL_FORMAT_XYZD = 1,
    VEZOR_PCL_FORMAT_XYZI = 2,
    VEZOR_PCL_CNT = 3
} vezor_pcl_format_e;

typedef struct vezor_lens_calib_cfg {
    uint8_t en_2d_calib;
    uint8_t en_3d_calib;
    uint8_t en_dist_direct_z;
} vezor_lens_calib_cfg_t;

typedef struct {
    bool is_calibrated;
    uint8_t fps;
    uint8_t freq_cnt;
    int32_t uid;
    float unambiguous_range;
    uint32_t mod_freqs[4];
    char *name;
} vezor_use_case_info_t;

/* Use cases of the device's driver: the number written, or -1. */
VZ_API int vezor_use_case_list(vezor_dev_t *dev, vezor_use_case_info_t *list, int cnt);
VZ_API int vezor_get_cur_use_case(vezor_dev_t *dev, vezor_use_case_info_t *info);
/* Switches to use case 'idx' of the driver's list: its frequency, then the
 * driver's switch; the driver's result, or -1. */
VZ_API int vezor_use_case_set_uid(vezor_dev_t *dev, int idx);

/* Frame files: one text header line, written into an empty file only, then
 * the frames' samples back to back (little endian). Point clouds as PLY.
 * vezor_file_open takes an fopen mode string and gives a descriptor or -1. */
VZ_API int vezor_file_open(const char *path, const char *mode);
VZ_API int vezor_file_close(int fd);
/* Saves: true on success, false with an ERROR line. */
VZ_API bool vezor_frame_save_raw(int fd, vezor_frame_save_fmt_t fmt, const uint16_t *raw,
                                 int raw_len, int w, int h, int planes, const char *tag);
VZ_API bool vezor_frame_save_distance(int fd, vezor_frame_save_fmt_t fmt, const float *dist,
                                      int len, int w, int h);
VZ_API bool vezor_frame_save_gray(int fd, vezor_frame_save_fmt_t fmt, const float *gray, int len,
                                  int w, int h);
/* Loads: at position 0 the header is parsed and remembered (one per kind,
 * process-wide), then one frame is read per call. The number of values
 * stored (at most 'cap'), 0 at the end of the file or on failure. Loads of
 * one kind are serialised; a file is read from position 0 on. */
VZ_API int vezor_frame_load_raw(int fd, uint16_t *raw, int cap, int *w, int *h, int *planes,
                                char *tag, int tag_size);
VZ_API int vezor_frame_load_distance(int fd, float *dist, int cap, int *w, int *h);
VZ_API int vezor_frame_load_gray(int fd, float *gray, int cap, int *w, int *h);
VZ_API bool vezor_frame_save_ply(int fd, const float *pcl, int len, vezor_pcl_format_e fmt,
                                 bool binary);

/* ---- frame getters, point clouds, colour maps and lens functions ----
 *
 * Images are bare row-major arrays of the frame's width x height; the
 * caller owns every buffer, which is only read or filled during the call.
 */

/*
 * Decoded images of a raw frame (its size and format from 'info'), through
 * the device's chip driver. 'dst_len' counts destination elements. The
 * number of pixels written; 0 when the destination is shorter than width x
 * height, the raw frame is shorter than info->frame_size or the driver
 * cannot decode it; -1 for a device that is not open. With the capture
 * configuration's en_save_dist_u16 / en_save_gray_u16, the millimetre
 * distance and gray images also go to the recording's depth and IR streams.
 */
VZ_API int vezor_frame_get_dist_raw(vezor_dev_t *dev, uint16_t *dst, int dst_len,
                                    const uint8_t *raw, int raw_len,
                                    const vezor_frame_info_t *info);
/* Distance in millimetres; invalid pixels 0. */
VZ_API int vezor_frame_get_dist_u16(vezor_dev_t *dev, uint16_t *dst, int dst_len,
                                    const uint8_t *raw, int raw_len,
                                    const vezor_frame_info_t *info);
VZ_API int vezor_frame_get_gray_u16(vezor_dev_t *dev, uint16_t *dst, int dst_len,
                                    const uint8_t *raw, int raw_len,
                                    const vezor_frame_info_t *info);
/* Distance in metres. */
VZ_API int vezor_frame_get_dist_f32(vezor_dev_t *dev, float *dst, int dst_len, const uint8_t *raw,
                                    int raw_len, const vezor_frame_info_t *info);
VZ_API int vezor_frame_get_gray_f32(vezor_dev_t *dev, float *dst, int dst_len, const uint8_t *raw,
                                    int raw_len, const vezor_frame_info_t *info);
/* Same as vezor_frame_get_dist_f32 and vezor_frame_get_gray_f32. */
VZ_API int vezor_frame_get_distance(vezor_dev_t *dev, float *dst, int dst_len, const uint8_t *raw,
                                    int raw_len, const vezor_frame_info_t *info);
VZ_API int vezor_frame_get_gray(vezor_dev_t *dev, float *dst, int dst_len, const uint8_t *raw,
                                int raw_len, const vezor_frame_info_t *info);

/*
 * The four DCS planes of a raw frame of format 2 or 37 as signed values,
 * each plane followed by three rows of its meta data (one byte per value):
 * two header words (output width: the frame width, twice it for format 37;
 * output height: 4 x height + 12), then the blocks. The output size in
 * bytes; 0 when the destination or the raw frame is too small or the output
 * width is below 192; -1 for a device that is not open or another format.
 */
VZ_API int vezor_get_raw_frames_ex(vezor_dev_t *dev, uint16_t *dst, uint32_t dst_size,
                                   const uint8_t *raw, uint32_t raw_len,
                                   const vezor_frame_info_t *info);

/*
 * Point clouds of a distance image in metres (w x h, at least w x h values):
 * x, y, z per pixel in metres, with the caller's lens parameters or, when
 * 'lens' is null, the driver's for that image size. The number of points,
 * or 0 (output shorter than w x h x floats per point, no lens parameters).
 */
VZ_API int vezor_frame_get_pcl(vezor_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                               int dist_len, int w, int h, const vezor_len_param_t *lens);
/* x, y, z and the distance, or with 'color' the distance's colour over
 * min .. max in the selected palette (the packed RGB32 word as a float
 * value). */
VZ_API int vezor_frame_get_pcl_xyzd(vezor_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                                    int dist_len, int w, int h, bool color, float min, float max,
                                    const vezor_len_param_t *lens);
/* x, y, z and the gray image in the gray palette over 0 .. (1044 -
 * ir_balance) x 2 (the packed RGB32 word as a float value); ir_balance in
 * -1024 .. 1024. */
VZ_API int vezor_frame_get_pcl_xyzi(vezor_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                                    int dist_len, const float *gray, int gray_len, int w, int h,
                                    int16_t ir_balance, const vezor_len_param_t *lens);

/*
 * Colour maps. Byte order per pixel of the output formats (F: a fill byte,
 * 255 for RGBA, BGRA, ARGB and ABGR, 0 for RGB32 and BGR32):
 *   RGB: R G B      RGBA: R G B F    BGR: B G R      BGRA: G B R F
 *   RGB32: R G B F  BGR32: G B R F   ARGB: F R G B   ABGR: F B G R
 * BGRA and BGR32 put green first, as existing callers expect.
 */

/* Selects the process-wide palette; false for a value above 63. */
VZ_API bool vezor_cmap_palette_set(vezor_cmap_palette_e palette);
VZ_API vezor_cmap_palette_e vezor_cmap_palette_get(void);
/*
 * Maps 'count' values over min .. max into dst (dst_size bytes; pixels
 * beyond what it holds are not written). With 'cfg', its palette (this call
 * only, the process-wide selection is untouched) and histogram equalisation
 * when histeq_en is 1; without, the selected palette. The number of pixels
 * written, or -22 for a null buffer or a format above 7.
 */
VZ_API int vezor_cmap_dist_u16_to_RGB(uint8_t *dst, int dst_size, const uint16_t *src, int count,
                                      vezor_cmap_outfmt_e fmt, uint16_t min, uint16_t max,
                                      const vezor_cmap_cfg_t *cfg);
VZ_API int vezor_cmap_dist_f32_to_RGB(uint8_t *dst, int dst_size, const float *src, int count,
                                      vezor_cmap_outfmt_e fmt, float min, float max,
                                      const vezor_cmap_cfg_t *cfg);
/* 8-bit IR image of a gray image, brightness set by 'balance' around the
 * mean of the samples below 32768; at most dst_size bytes. 'count', or -22
 * for a null buffer. */
VZ_API int vezor_cmap_gray_u16_to_IR(uint8_t *dst, int dst_size, const uint16_t *src, int count,
                                     int balance);
VZ_API int vezor_cmap_gray_f32_to_IR(uint8_t *dst, int dst_size, const float *src, int count,
                                     int balance);

/* Lens parameter file name under the device's path prefix: ".bin" or
 * ".txt", with "_<parameter id>" when with_id; at most size - 2 characters.
 * buf, or null for a device that is not open or a size below 2. */
VZ_API char *vezor_lens_param_filename(vezor_dev_t *dev, char *buf, int size, bool bin,
                                       bool with_id);
/* The driver's lens parameters for the size of the last frame. 'lens_id'
 * is not read. */
VZ_API bool vezor_lens_param_get(vezor_dev_t *dev, vezor_len_param_t *lens, uint8_t lens_id);
/* Sends cx, cy, fx, fy and the first five distortion coefficients to the
 * device (the device keeps no more; others are logged when non-zero). */
VZ_API bool vezor_lens_param_set(vezor_dev_t *dev, const vezor_len_param_t *lens);
VZ_API void vezor_lens_calib_config_set(vezor_dev_t *dev, const vezor_lens_calib_cfg_t *cfg);
/* The device's switches (owned by the device), or null. */
VZ_API vezor_lens_calib_cfg_t *vezor_lens_calib_config_get(vezor_dev_t *dev);
/*
 * Lens calibration of a decoded image (width x height of 'info'; dst may
 * equal src). dist_mode 0: gray, undistorted when en_2d_calib is on, else
 * copied. 1 (distances along the ray) or 2 (already depth): depth along the
 * optical axis, with the per-pixel correction when en_3d_calib is on, then
 * undistorted when en_2d_calib is on. 'is_f32': float samples (metres for
 * distances), else 16-bit (millimetres). 'lens' null: the driver's. False
 * (dst unchanged) for bad arguments, short buffers or no lens parameters.
 */
VZ_API bool vezor_lens_calib_apply(vezor_dev_t *dev, void *dst, int dst_len, const void *src,
                                   int src_len, uint8_t is_f32, int dist_mode,
                                   const vezor_frame_info_t *info, const vezor_len_param_t *lens);
VZ_API bool vezor_lens_calib_apply_dist_f32(vezor_dev_t *dev, float *dst, int dst_len,
                                            const float *src, int src_len,
                                            const vezor_frame_info_t *info,
                                            const vezor_len_param_t *lens);
VZ_API bool vezor_lens_calib_apply_dist_u16(vezor_dev_t *dev, uint16_t *dst, int dst_len,
                                            const uint16_t *src, int src_len,
                                            const vezor_frame_info_t *info,
                                            const vezor_len_param_t *lens);
VZ_API bool vezor_lens_calib_apply_gray_f32(vezor_dev_t *dev, float *dst, int dst_len,
                                            const float *src, int src_len,
                                            const vezor_frame_info_t *info,
                                            const vezor_len_param_t *lens);
VZ_API bool vezor_lens_calib_apply_gray_u16(vezor_dev_t *dev, uint16_t *dst, int dst_len,
                                            const uint16_t *src, int src_len,
                                            const vezor_frame_info_t *info,
                                            const vezor_len_param_t *lens);

#ifdef __cplusplus
}
#endif

#endif /* VEZOR_H */
