/*
 * Capture recording (vz_cap_rec.cpp): the recording file of a capture, its
 * device, replay, distance and gray streams, and the device's state as
 * "VZ_" properties that the replay-file transport reads back.
 *
 * Start and stop take the recording mutex themselves; every other function
 * here expects the caller to hold it.
 */
#ifndef VZ_CAP_REC_H
#define VZ_CAP_REC_H

#include <stdint.h>

#include "vz_dev_priv.h"

/* Opens the recording the capture configuration asks for (a writer still
 * open is closed first) and writes the device stream. Nothing without a file
 * name and a save switch. */
void _vezor_cap_replay_start(vezor_dev_t *dev);
/* Closes the streams and the writer. */
void _vezor_cap_replay_stop(vezor_dev_t *dev);

/* Closes the writer and every stream still open; device close uses it. */
void vz_rec_writer_close(vezor_dev_priv_t *p);

/* A property of the replay stream (an accepted parameter); ignored while no
 * replay stream exists. 0, or -1 when the write failed (ERROR logged). */
int vz_rec_prop_int(vezor_dev_priv_t *p, const char *name, int64_t v);
int vz_rec_prop_gen(vezor_dev_priv_t *p, const char *name, const void *data, uint32_t size);

/* The automatic append of n delivered frames (bytes bytes at buf, each of
 * info->frame_size bytes): creates the streams the configuration asks for,
 * then appends the frames unless saving is manual. 0, or -1 when a write
 * failed (ERROR logged); capture goes on either way. */
int vz_rec_save_frames(vezor_dev_priv_t *p, const vezor_frame_info_t *info, const uint8_t *buf,
                       uint32_t n, uint32_t bytes);

/* Ends the recording after a failed write without writing more (the
 * writer cut the file back to its last whole record); nothing is recorded
 * again until the next recording start. */
void vz_rec_abandon(vezor_dev_priv_t *p);
/* The first failed write ends the recording (the writer has logged the error
 * and cut the file back to its last whole record): a disk that is full stays
 * full, and a write attempted per frame would only repeat the error. The
 * failure reaches the caller as VEZOR_ERR_CAP_ERROR at its next frame
 * request. Recording mutex held. */
void vz_rec_end_on_failure(vezor_dev_priv_t *p);

/* A decoded image (distance, or gray when 'gray'), appended when its switch
 * is on and its stream exists. 0 when appended or not asked for, -1 when the
 * write failed. */
int vz_rec_save_decoded(vezor_dev_priv_t *p, bool gray, const void *data, uint32_t bytes);

#endif
