/*
 * One place where a parameter the device accepted reaches the handle's copy,
 * the chip driver and a running recording.
 */
#ifndef VZ_PARAM_FOLLOW_H
#define VZ_PARAM_FOLLOW_H

#include <stdint.h>

#include "vz_dev_priv.h"

/* Where an accepted item comes from; it decides what the driver and the
 * recording hear of it. */
enum class vz_param_src : uint8_t {
    /* The caller's set: the whole follow-up table, logged; the driver hears
     * which integration time changed (0 the time, 1 the HDR time); the new
     * values go into a running recording. */
    caller,
    /* The integration time read back at capture start (an 8-byte answer
     * carries it as its first u32): the driver hears whether HDR is on;
     * nothing is recorded. */
    cap_start,
    /* The integration time a frame's meta data carries (8 bytes, first u32):
     * as at capture start, and recorded unless saving is manual. */
    frame_meta,
};

/* The length of an integration-time answer that carries both times as
 * u32s (the time first, then the HDR time). */
constexpr uint8_t k_intg_pair_len = 8;

/* Takes one accepted item into the handle and tells the driver (when its
 * init succeeded); ids without a follow-up are ignored. */
void vz_param_accept(vezor_dev_priv_t *p, const vezor_param_item_t &it, vz_param_src src);

#endif
