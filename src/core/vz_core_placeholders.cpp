// PLACEHOLDERS for work that later changes build: capture stop, the lens
// parameters of a device and the recording writer. Each does the least its
// caller needs and is replaced (with its declaration in vz_dev_priv.h) by the
// real function: vezor_cap_stop, vezor_lens_param_get, the recording stop.
#include "core/vz_dev_priv.h"
#include "core/vz_log.h"

bool vz_cap_stop_placeholder(vezor_dev_t *dev)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    if (!p)
        return false;
    p->stop_req = 1;
    bool ok = vezor_ll_cap_stop(&p->ll);
    if (p->sync_ready) {
        // Wake callers waiting for frames: they see the stop request.
        pthread_mutex_lock(&p->rdy_mutex);
        pthread_cond_broadcast(&p->rdy_cond);
        pthread_mutex_unlock(&p->rdy_mutex);
    }
    p->cap_state = ok ? VZ_CAP_STOPPED : VZ_CAP_RUNNING;
    if (p->drv_ready && p->drv->ops->on_cap_state)
        p->drv->ops->on_cap_state(p->drv, 0);
    return ok;
}

bool vz_lens_param_get_placeholder(vezor_dev_t *, vezor_len_param_t *) { return false; }

void vz_rec_writer_close_placeholder(vezor_dev_priv_t *p) { p->rec_writer = nullptr; }

void vz_rec_set_prop_placeholder(vezor_dev_priv_t *, const char *, const void *, uint32_t) {}
