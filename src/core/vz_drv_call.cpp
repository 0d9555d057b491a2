// The core's calls into a chip driver, each with its slot's failure value,
// and the one place the device's state lock is taken.
//
// The rule: every slot that changes driver state runs under the handle's
// state_lock held exclusively; every slot that only reads it (or writes
// state of its own thread or behind an inner lock of the driver) holds it
// shared. Drivers keep no per-field rule for state the lock covers; an inner
// lock stays only where slots that hold the lock shared write state (a
// decode's scratch, frame information's temperatures, the IMX570 bilateral
// context) or where the state belongs to every device of a driver (its lens
// record, its use-case table).
//
//   exclusive: init, uninit, use_case_set, on_cap_state, on_update_fps,
//              on_update_intg_time, on_update_frame_format,
//              on_update_mod_freq, on_update_ambient_light_coeff,
//              on_update_roi, filter_enable, filter_disable
//   shared:    frame_get_info, frame_decode, need_data, frame_raw_proc,
//              lens_param_get, len_bin_param_get, calib_freq_list_get,
//              use_case_list, use_case_get_cur
//
// Re-entry: a slot may call public functions of its own device that come
// back here on the same thread (a calibration load gets and sets
// parameters and may fetch the calibration package through a capture of
// its own; a use-case switch sets frame rate and format; a filter switch
// sets integration times or the lens switches; a notification sends the
// frame format). Each thread keeps the handles whose lock it holds and how:
// a nested call on a handle held exclusively, or a nested read on a handle
// held shared, runs without locking again. A nested change inside a shared
// hold would wait for itself: a notification (the EPC decode's automatic
// integration time sets the time through the parameter call) is kept and
// delivered, in order, under the exclusive hold taken as soon as the shared
// hold ends; any other changing slot is refused with an ERROR line (no path
// of the drivers asks for one).
//
// No slot runs a caller's callback or waits for frames, so no hold spans
// either. The calibration load is the one slot that runs without the lock:
// only open calls it, on a handle no other thread can reach yet, and it may
// fetch the calibration package through a capture of its own.
//
// Lock order: the capture control lock (ctl_mutex) before state_lock;
// state_lock before any inner lock of a driver or of the core
// (len_map_lock, rec_mutex, ...).
#include "vz_drv_call.h"

#include <pthread.h>

#include <cstring>

#include "base/vz_log.h"
#include "vz_dev_priv.h"

namespace {

// A notification kept for the end of a shared hold.
struct deferred_note {
    void (*run)(vezor_dev_priv_t *p, const deferred_note &n);
    uint32_t a, b;
    uint8_t c;
    vezor_param_roi_t roi;
};

// Notifications one shared hold keeps at most (a decode raises one).
constexpr int k_deferred_max = 8;

// This thread's hold of one handle's state lock: a node on the stack of
// the dispatch that took it.
struct hold {
    vezor_dev_priv_t *p;
    bool exclusive;
    hold *up;
    int n_deferred;
    deferred_note deferred[k_deferred_max];
};

thread_local hold *t_holds = nullptr;

hold *held_by_thread(const vezor_dev_priv_t *p)
{
    for (hold *h = t_holds; h; h = h->up)
        if (h->p == p)
            return h;
    return nullptr;
}

// Holds p's state lock for one slot, or finds this thread holding it
// already. ok() is false when the lock cannot be had: a change asked for
// inside this thread's shared hold, or a lock that failed.
class state_scope {
public:
    state_scope(vezor_dev_priv_t *p, bool exclusive, const char *fn)
    {
        own_.p = p;
        own_.exclusive = exclusive;
        own_.n_deferred = 0;
        if (hold *h = held_by_thread(p)) {
            ok_ = h->exclusive || !exclusive;
            if (!ok_)
                vz_log(nullptr, LOG_LEVEL_ERROR, "ERR",
                       "[%s]refused: a change of the driver's state asked for inside one of "
                       "its reads\n",
                       fn);
            return;
        }
        const int rc = exclusive ? pthread_rwlock_wrlock(&p->state_lock)
                                 : pthread_rwlock_rdlock(&p->state_lock);
        if (rc != 0) {
            vz_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]state lock not taken: %s\n", fn,
                   std::strerror(rc));
            return;
        }
        own_.up = t_holds;
        t_holds = &own_;
        locked_ = ok_ = true;
    }
    ~state_scope()
    {
        if (!locked_)
            return;
        t_holds = own_.up;
        pthread_rwlock_unlock(&own_.p->state_lock);
        if (own_.n_deferred == 0)
            return;
        state_scope ex(own_.p, true, "vz_drv_notify");
        for (int i = 0; ex.ok() && i < own_.n_deferred; i++)
            own_.deferred[i].run(own_.p, own_.deferred[i]);
    }
    state_scope(const state_scope &) = delete;
    state_scope &operator=(const state_scope &) = delete;
    bool ok() const { return ok_; }

private:
    hold own_;
    bool locked_ = false;
    bool ok_ = false;
};

// The handle's table when its row's slot is filled, else null.
template <class Slot>
const vezor_drv_ops_t *filled(const vezor_dev_priv_t *p, Slot vezor_drv_ops_t::*slot)
{
    const vezor_drv_t *drv = p ? p->drv : nullptr;
    return drv && drv->ops && drv->ops->*slot ? drv->ops : nullptr;
}

// Runs a notification under the exclusive hold, or keeps it for the end of
// this thread's shared hold of p.
void notify(vezor_dev_priv_t *p, const deferred_note &n, const char *fn)
{
    hold *h = held_by_thread(p);
    if (h && !h->exclusive) {
        if (h->n_deferred < k_deferred_max) {
            h->deferred[h->n_deferred++] = n;
        } else {
            vz_log(nullptr, LOG_LEVEL_ERROR, "ERR",
                   "[%s]notification dropped: %d already wait for a read to end\n", fn,
                   k_deferred_max);
        }
        return;
    }
    state_scope in(p, true, fn);
    if (in.ok())
        n.run(p, n);
}

deferred_note note_of(void (*run)(vezor_dev_priv_t *, const deferred_note &), uint32_t a = 0,
                      uint32_t b = 0, uint8_t c = 0)
{
    deferred_note n;
    std::memset(&n, 0, sizeof n);
    n.run = run;
    n.a = a;
    n.b = b;
    n.c = c;
    return n;
}

// Arguments the core always passes: calib_load at open, the lens model's
// last argument, the frequency notification's flag.
constexpr uint32_t k_calib_load_args[3] = {0, 0, 2};
constexpr uint32_t k_lens_param_zero = 0;
constexpr uint32_t k_mod_freq_flag = 0;

} // namespace

bool vz_drv_init(vezor_dev_priv_t *p, vezor_dev_t *dev)
{
    const vezor_drv_ops_t *ops = filled(p, &vezor_drv_ops_t::init);
    if (!ops)
        return false;
    state_scope in(p, true, __func__);
    return in.ok() && ops->init(p->drv, dev);
}

void vz_drv_uninit(vezor_dev_priv_t *p)
{
    const vezor_drv_ops_t *ops = filled(p, &vezor_drv_ops_t::uninit);
    if (!ops)
        return;
    state_scope in(p, true, __func__);
    if (in.ok())
        ops->uninit(p->drv);
}

bool vz_drv_frame_get_info(vezor_dev_priv_t *p, vezor_frame_info_t *info,
                           const vz_frame_desc_t *desc, const uint8_t *data, uint32_t len)
{
    const vezor_drv_ops_t *ops = filled(p, &vezor_drv_ops_t::frame_get_info);
    if (!ops)
        return false;
    state_scope in(p, false, __func__);
    return in.ok() && ops->frame_get_info(p->drv, info, desc, data, len);
}

int vz_drv_frame_decode(vezor_dev_priv_t *p, void *dst, uint32_t dst_bytes, uint32_t mode,
                        const uint8_t *src, uint32_t src_len, const vezor_frame_info_t *info)
{
    const vezor_drv_ops_t *ops = filled(p, &vezor_drv_ops_t::frame_decode);
    if (!ops)
        return -1;
    state_scope in(p, false, __func__);
    return in.ok() ? ops->frame_decode(p->drv, dst, dst_bytes, mode, src, src_len, info) : -1;
}

int vz_drv_need_data(vezor_dev_priv_t *p, uint8_t *buf, uint32_t buf_bytes, uint32_t n,
                     vezor_frame_info_t *info)
{
    const vezor_drv_ops_t *ops = filled(p, &vezor_drv_ops_t::need_data);
    if (!ops)
        return 0;
    state_scope in(p, false, __func__);
    return in.ok() ? ops->need_data(p->drv, buf, buf_bytes, n, info) : 0;
}

int vz_drv_frame_raw_proc(vezor_dev_priv_t *p, uint8_t *buf, uint32_t buf_bytes, uint32_t n,
                          vezor_frame_info_t *info)
{
    const vezor_drv_ops_t *ops = filled(p, &vezor_drv_ops_t::frame_raw_proc);
    if (!ops)
        return 0;
    state_scope in(p, false, __func__);
    return in.ok() ? ops->frame_raw_proc(p->drv, buf, buf_bytes, n, info) : 0;
}

bool vz_drv_lens_param_get(vezor_dev_priv_t *p, vz_calib_len_param_t *out, uint32_t w,
                           uint32_t h)
{
    const vezor_drv_ops_t *ops = filled(p, &vezor_drv_ops_t::lens_param_get);
    if (!ops)
        return false;
    state_scope in(p, false, __func__);
    return in.ok() && ops->lens_param_get(p->drv, out, w, h, k_lens_param_zero);
}

const vezor_param_len_bin_t *vz_drv_len_bin_param_get(vezor_dev_priv_t *p)
{
    const vezor_drv_ops_t *ops = filled(p, &vezor_drv_ops_t::len_bin_param_get);
    if (!ops)
        return nullptr;
    state_scope in(p, false, __func__);
    return in.ok() ? ops->len_bin_param_get(p->drv) : nullptr;
}

uint32_t vz_drv_calib_freq_list_get(vezor_dev_priv_t *p, uint32_t *list, uint32_t *count)
{
    const vezor_drv_ops_t *ops = filled(p, &vezor_drv_ops_t::calib_freq_list_get);
    if (!ops)
        return 0;
    state_scope in(p, false, __func__);
    return in.ok() ? ops->calib_freq_list_get(p->drv, list, count) : 0;
}

int vz_drv_use_case_list(vezor_dev_priv_t *p, vezor_use_case_info_t *out, uint8_t n)
{
    const vezor_drv_ops_t *ops = filled(p, &vezor_drv_ops_t::use_case_list);
    if (!ops)
        return -1;
    state_scope in(p, false, __func__);
    return in.ok() ? ops->use_case_list(p->drv, out, n) : -1;
}

int vz_drv_use_case_set(vezor_dev_priv_t *p, int uid)
{
    const vezor_drv_ops_t *ops = filled(p, &vezor_drv_ops_t::use_case_set);
    if (!ops)
        return -1;
    state_scope in(p, true, __func__);
    return in.ok() ? ops->use_case_set(p->drv, uid) : -1;
}

int vz_drv_use_case_get_cur(vezor_dev_priv_t *p, vezor_use_case_info_t *out)
{
    const vezor_drv_ops_t *ops = filled(p, &vezor_drv_ops_t::use_case_get_cur);
    if (!ops)
        return -1;
    state_scope in(p, false, __func__);
    return in.ok() ? ops->use_case_get_cur(p->drv, out) : -1;
}

void vz_drv_on_cap_state(vezor_dev_priv_t *p, uint8_t started)
{
    if (!filled(p, &vezor_drv_ops_t::on_cap_state))
        return;
    auto run = [](vezor_dev_priv_t *q, const deferred_note &n) {
        q->drv->ops->on_cap_state(q->drv, n.c);
    };
    notify(p, note_of(run, 0, 0, started), __func__);
}

void vz_drv_on_update_fps(vezor_dev_priv_t *p, uint32_t fps)
{
    if (!filled(p, &vezor_drv_ops_t::on_update_fps))
        return;
    auto run = [](vezor_dev_priv_t *q, const deferred_note &n) {
        q->drv->ops->on_update_fps(q->drv, n.a);
    };
    notify(p, note_of(run, fps), __func__);
}

void vz_drv_on_update_intg_time(vezor_dev_priv_t *p, uint32_t value, uint8_t which)
{
    if (!filled(p, &vezor_drv_ops_t::on_update_intg_time))
        return;
    auto run = [](vezor_dev_priv_t *q, const deferred_note &n) {
        q->drv->ops->on_update_intg_time(q->drv, n.a, n.c);
    };
    notify(p, note_of(run, value, 0, which), __func__);
}

void vz_drv_on_update_frame_format(vezor_dev_priv_t *p, uint32_t format)
{
    if (!filled(p, &vezor_drv_ops_t::on_update_frame_format))
        return;
    auto run = [](vezor_dev_priv_t *q, const deferred_note &n) {
        q->drv->ops->on_update_frame_format(q->drv, n.a);
    };
    notify(p, note_of(run, format), __func__);
}

void vz_drv_on_update_mod_freq(vezor_dev_priv_t *p, uint32_t f0, uint32_t f1)
{
    if (!filled(p, &vezor_drv_ops_t::on_update_mod_freq))
        return;
    auto run = [](vezor_dev_priv_t *q, const deferred_note &n) {
        q->drv->ops->on_update_mod_freq(q->drv, n.a, n.b, k_mod_freq_flag);
    };
    notify(p, note_of(run, f0, f1), __func__);
}

bool vz_drv_has_mod_freq(const vezor_dev_priv_t *p)
{
    return filled(p, &vezor_drv_ops_t::on_update_mod_freq) != nullptr;
}

void vz_drv_on_update_ambient_light_coeff(vezor_dev_priv_t *p, uint16_t coeff)
{
    if (!filled(p, &vezor_drv_ops_t::on_update_ambient_light_coeff))
        return;
    auto run = [](vezor_dev_priv_t *q, const deferred_note &n) {
        q->drv->ops->on_update_ambient_light_coeff(q->drv, (uint16_t)n.a);
    };
    notify(p, note_of(run, coeff), __func__);
}

void vz_drv_on_update_roi(vezor_dev_priv_t *p, const vezor_param_roi_t *roi)
{
    if (!filled(p, &vezor_drv_ops_t::on_update_roi))
        return;
    // The driver takes the region by pointer: a null one reaches it as null.
    auto run = [](vezor_dev_priv_t *q, const deferred_note &n) {
        q->drv->ops->on_update_roi(q->drv, n.c ? &n.roi : nullptr);
    };
    deferred_note n = note_of(run, 0, 0, roi ? 1 : 0);
    if (roi)
        std::memcpy(&n.roi, roi, sizeof n.roi);
    notify(p, n, __func__);
}

int vz_drv_calib_load(vezor_dev_priv_t *p)
{
    const vezor_drv_ops_t *ops = filled(p, &vezor_drv_ops_t::calib_load);
    if (!ops)
        return -1;
    // Open calls it on a handle no other thread can reach yet, so it runs
    // without the state lock: the calibration fetch inside it takes the
    // capture control lock, which comes before the state lock.
    return ops->calib_load(p->drv, k_calib_load_args[0], k_calib_load_args[1],
                           k_calib_load_args[2]);
}

bool vz_drv_filter_enable(vezor_dev_priv_t *p, vezor_filter_id_e id,
                          const vezor_filter_args_u *args)
{
    const vezor_drv_ops_t *ops = filled(p, &vezor_drv_ops_t::filter_enable);
    if (!ops)
        return false;
    state_scope in(p, true, __func__);
    return in.ok() && ops->filter_enable(p->drv, id, args);
}

bool vz_drv_filter_disable(vezor_dev_priv_t *p, vezor_filter_id_e id)
{
    const vezor_drv_ops_t *ops = filled(p, &vezor_drv_ops_t::filter_disable);
    if (!ops)
        return false;
    state_scope in(p, true, __func__);
    return in.ok() && ops->filter_disable(p->drv, id);
}
