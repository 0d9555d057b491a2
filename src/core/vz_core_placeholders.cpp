// PLACEHOLDERS for work that later changes build: the lens parameters of a
// device. Each does the least its caller needs and is replaced (with its
// declaration in vz_dev_priv.h) by the real function: vezor_lens_param_get.
#include "base/vz_log.h"
#include "vz_dev_priv.h"

bool vz_lens_param_get_placeholder(vezor_dev_t *, vezor_len_param_t *) { return false; }
