// PLACEHOLDERS for work that later changes build: the lens parameters of a
// device and the recording. Each does the least its caller needs and is
// replaced (with its declaration in vz_dev_priv.h) by the real function:
// vezor_lens_param_get, the recording start, stop, appends and properties.
#include "core/vz_dev_priv.h"
#include "core/vz_log.h"

bool vz_lens_param_get_placeholder(vezor_dev_t *, vezor_len_param_t *) { return false; }

void vz_rec_writer_close_placeholder(vezor_dev_priv_t *p) { p->rec_writer = nullptr; }

void vz_rec_set_prop_placeholder(vezor_dev_priv_t *, const char *, const void *, uint32_t) {}

void vz_rec_replay_start_placeholder(vezor_dev_t *) {}

void vz_rec_replay_stop_placeholder(vezor_dev_t *) {}

void vz_rec_save_frames_placeholder(vezor_dev_priv_t *, const vezor_frame_info_t *,
                                    const uint8_t *, uint32_t, uint32_t)
{
}
