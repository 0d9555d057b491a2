/*
 * The reassembler that turns the transport's byte stream back into whole
 * frames (the wire format is in base/vz_wire.h).
 *
 * Threads: one thread feeds (vz_stream_feed_input); any thread may fetch
 * frames and read statistics. create/reset/destroy must not overlap a feed.
 */
#ifndef VZ_STREAM_H
#define VZ_STREAM_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>

#include "base/vz_wire.h"
#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t cache_frames_cnt; /* ready frames kept; older ones are dropped */
} vz_stream_cfg_t;

typedef struct {
    uint32_t fr_assembled;  /* completed since reset ("Idx") */
    uint32_t fr_ready;      /* made ready since reset ("Total") */
    uint32_t fr_discarded;  /* lost during assembly (the capture layer watches this) */
    uint32_t fr_dropped;    /* pushed out of a full ready list */
    uint32_t rdy_in_buf;    /* in the ready list now ("rdyInBuf") */
    uint32_t rdy_max_wl;    /* high-water mark of the ready list ("rdyMaxWL") */
    uint32_t bytes_discarded;
    struct timeval reset_time;
} vz_stream_state_t;

typedef struct vz_stream vz_stream_t;

/* ---- reassembler ---- */

/* New reassembler keeping cfg->cache_frames_cnt ready frames; null when it
 * cannot be allocated (the caller decides whether that ends the process). */
VZ_API vz_stream_t *vz_stream_create(const vz_stream_cfg_t *cfg);
VZ_API void vz_stream_destroy(vz_stream_t *s);
/* Forgets the parse state, the frame being assembled, the ready frames and
 * the statistics; waits for the next frame-boundary header. */
VZ_API void vz_stream_reset(vz_stream_t *s);
/* A new limit applies at the next feed. get returns cfg. */
VZ_API void vz_stream_set_cfg(vz_stream_t *s, const vz_stream_cfg_t *cfg);
VZ_API vz_stream_cfg_t *vz_stream_get_cfg(vz_stream_t *s, vz_stream_cfg_t *cfg);

/* Consumes all len bytes (nothing when len <= 0); true when at least one
 * frame is ready afterwards. Only the feeding thread may call it. */
VZ_API bool vz_stream_feed_input(vz_stream_t *s, const uint8_t *data, int len);

/*
 * Takes up to max_cnt ready frames, oldest first, and returns how many:
 * n = min(ready count, max_cnt). Frames are copied back to back into dst
 * while room lasts (a frame that does not fit is truncated); *desc (when
 * given) receives the first frame's descriptor, whose frame_size is the
 * frame's full size. peek leaves the frames in place; a null dst without
 * peek drops them. With dst null and peek set it only counts:
 * vz_stream_fetch_frames(s, NULL, 0, UINT32_MAX, NULL, true) is the number
 * of frames ready.
 */
VZ_API uint32_t vz_stream_fetch_frames(vz_stream_t *s, uint8_t *dst, uint32_t room,
                                       uint32_t max_cnt, vz_frame_desc_t *desc, bool peek);

/* Copies the statistics into *st and returns st. */
VZ_API vz_stream_state_t *vz_stream_get_state(vz_stream_t *s, vz_stream_state_t *st);

#ifdef __cplusplus
}
#endif

#endif
