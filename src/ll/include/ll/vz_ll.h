/*
 * Transports: the one table through which the core reaches a device (the
 * USB camera, or a recording replayed as if it were one), and the dispatch
 * functions that pick a table and pass each call on.
 *
 * A transport never sees the core's private handle beyond its head, the
 * transport device record below; the core never sees a transport's private
 * block.
 */
#ifndef VZ_LL_H
#define VZ_LL_H

#include <stdbool.h>
#include <stdint.h>

#include "base/vz_param_item.h"
#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vezor_ll_ops vezor_ll_ops_t;

/* The transport device record: the head of the core's private device handle
 * and the entry type of device listings. */
typedef struct vezor_ll_dev {
    void *priv;                  /* transport private block; null while closed */
    vezor_dev_if_info_t if_info; /* which device; completed by dev_open */
    const vezor_ll_ops_t *ops;   /* null until a transport opens the device */
    uint8_t init_flag;           /* if_info names one device: open that one only */
    vezor_dev_t *dev;            /* the public record (set by the core at open) */
} vezor_ll_dev_t;

/* Capture events, delivered on the transport's own thread. evt 0: 'len'
 * stream bytes at 'data'. evt < 0: a VEZOR_ERR_CAP_* code, no data. 'arg' is
 * the one given to cap_start. */
typedef void (*vezor_ll_cap_evt_f)(vezor_ll_dev_t *ll, int evt, void *data, uint32_t len,
                                   void *arg);

/*
 * The 19 operations of one transport, in this order. Empty slots are allowed
 * (nullptr) and are never called: the dispatch gives the slot's failure value
 * instead (false, 0 for tx_data, -1 for cap_seek, nothing for void slots).
 * No lock of the core is held while a slot runs; each transport serialises
 * its own commands. Every slot but init, uninit, set_debug and dev_list takes
 * the device first.
 */
struct vezor_ll_ops {
    /* 0: once per process, at library start-up. False stops the start-up of
     * later transports. */
    bool (*init)(void);
    /* 1: at library teardown; undoes init. */
    void (*uninit)(void);
    /* 2: verbosity of the transport's own library, a vezor_log_level_e (0..5,
     * larger taken as 5); applies to devices opened later. */
    void (*set_debug)(int level);
    /* 3: open the device the record describes. Refuse (false, record left as
     * it was) a record of another interface type. On success: priv filled,
     * if_info completed (USB: bus, port, address, speed), ops = own table. */
    bool (*dev_open)(vezor_ll_dev_t *ll);
    /* 4: as dev_open, from an already open file descriptor. */
    bool (*dev_open_by_fd)(vezor_ll_dev_t *ll, int fd);
    /* 5: stop the transport's thread (no callback runs after the return) and
     * free priv (set it null). Records of another interface type: nothing. */
    void (*dev_close)(vezor_ll_dev_t *ll);
    /* 6: fill at most 'room' entries (if_info, init_flag 1); returns how many. */
    int (*dev_list)(vezor_ll_dev_t *entries, int room);
    /* 7: one device command. write_only 1: send 'len' bytes of data. 0: send
     * them, then read 'len' answer bytes back into the same buffer. */
    bool (*exe_cmd)(vezor_ll_dev_t *ll, uint8_t write_only, uint8_t request, uint16_t value,
                    void *data, uint32_t len, uint32_t timeout_ms);
    /* 8: send a bulk data block; bytes sent, or 0 / negative when nothing was
     * sent (the caller counts both as failure). */
    int (*tx_data)(vezor_ll_dev_t *ll, const void *data, uint32_t len);
    /* 9: only mark the running capture to be stopped. Must be safe from
     * inside the event callback (no lock the callback path holds). */
    void (*cap_abort)(vezor_ll_dev_t *ll);
    /* 10: a reader is about to wait for frames; an on-demand transport
     * (replay) releases the next frame here. May be empty. */
    void (*cap_wait)(vezor_ll_dev_t *ll);
    /* 11: start delivering events to cb(ll, evt, data, len, cb_arg) from the
     * transport's thread. arg 1: a replay starts over at its end. */
    bool (*cap_start)(vezor_ll_dev_t *ll, uint32_t arg, vezor_ll_cap_evt_f cb, void *cb_arg);
    /* 12: ask the transport to stop delivering; need not wait. Events (USB:
     * data of length 0) may still arrive until dev_close. */
    bool (*cap_stop)(vezor_ll_dev_t *ll);
    /* 13: move a replay to frame 'idx' from 'whence' (VZ_SEEK_*); its result.
     * Empty in the USB table. */
    int (*cap_seek)(vezor_ll_dev_t *ll, int idx, int whence);
    /* 14: reset a part of the device (vezor_dev_rst_e). */
    bool (*dev_reset)(vezor_ll_dev_t *ll, uint8_t target);
    /* 15: write 'cnt' 32-bit registers of a target (vezor_dev_reg_e) from 'base'. */
    bool (*reg_write)(vezor_ll_dev_t *ll, uint8_t target, uint32_t base, const uint32_t *vals,
                      uint16_t cnt);
    /* 16: read 'cnt' 32-bit registers of a target from 'base' into vals. */
    bool (*reg_read)(vezor_ll_dev_t *ll, uint8_t target, uint32_t base, uint32_t *vals,
                     uint16_t cnt);
    /* 17: set 'cnt' parameters (20-byte transport items). */
    bool (*param_set)(vezor_ll_dev_t *ll, const vezor_ll_param_item_t *items, int cnt);
    /* 18: get 'cnt' parameters: ids in, lengths and values out, same items. */
    bool (*param_get)(vezor_ll_dev_t *ll, vezor_ll_param_item_t *items, int cnt);
};

/* The two production tables, tried in this order. */
extern const vezor_ll_ops_t usb_ll_ops;
extern const vezor_ll_ops_t file_ll_ops;

/* ---- dispatch ---- */

VZ_API bool vezor_ll_init(void);
VZ_API void vezor_ll_uninit(void);
VZ_API void vezor_ll_set_debug(int level);
VZ_API int vezor_ll_dev_list(vezor_ll_dev_t *entries, int room);
VZ_API bool vezor_ll_dev_open(vezor_ll_dev_t *ll);
VZ_API bool vezor_ll_dev_open_by_fd(vezor_ll_dev_t *ll, int fd);
VZ_API void vezor_ll_dev_close(vezor_ll_dev_t *ll);
VZ_API bool vezor_ll_exe_cmd(vezor_ll_dev_t *ll, uint8_t write_only, uint8_t request,
                             uint16_t value, void *data, uint32_t len, uint32_t timeout_ms);
VZ_API int vezor_ll_tx_data(vezor_ll_dev_t *ll, const void *data, uint32_t len);
VZ_API void vezor_ll_cap_abort(vezor_ll_dev_t *ll);
VZ_API void vezor_ll_cap_wait(vezor_ll_dev_t *ll);
VZ_API bool vezor_ll_cap_start(vezor_ll_dev_t *ll, uint32_t arg, vezor_ll_cap_evt_f cb,
                               void *cb_arg);
VZ_API bool vezor_ll_cap_stop(vezor_ll_dev_t *ll);
VZ_API int vezor_ll_cap_seek(vezor_ll_dev_t *ll, int idx, int whence);
VZ_API bool vezor_ll_dev_reset(vezor_ll_dev_t *ll, uint8_t target);
VZ_API bool vezor_ll_reg_write(vezor_ll_dev_t *ll, uint8_t target, uint32_t base,
                               const uint32_t *vals, uint16_t cnt);
VZ_API bool vezor_ll_reg_read(vezor_ll_dev_t *ll, uint8_t target, uint32_t base, uint32_t *vals,
                              uint16_t cnt);
VZ_API bool vezor_ll_param_set(vezor_ll_dev_t *ll, const vezor_ll_param_item_t *items, int cnt);
VZ_API bool vezor_ll_param_get(vezor_ll_dev_t *ll, vezor_ll_param_item_t *items, int cnt);

/*
 * Test seam: replace the list of tables that the dispatch tries (in list
 * order, at most VZ_LL_MAX_TABLES) by the caller's; null or n <= 0 restores
 * the production list, USB then replay file. Only the test tree calls this;
 * it is not exported. Not thread-safe: call it while no device is open.
 */
#define VZ_LL_MAX_TABLES 4
void vz_ll_set_tables_for_test(const vezor_ll_ops_t *const *tables, int n);

#ifdef __cplusplus
}
#endif

#endif
