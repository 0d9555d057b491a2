// Filter switches and use cases: the chip driver's business, forwarded.
#include <cstring>

#include "base/vz_log.h"
#include "vz_dev_priv.h"
#include "vz_drv_call.h"

namespace {

constexpr uint8_t k_use_case_probe = 3; // entries asked for when choosing one
// The largest value the filter enum can hold: its enumerators reach 14, so
// its values are those of four bits. 15 goes on for the driver to refuse.
constexpr int32_t k_filter_id_max = 15;

// The driver row of the handle, looked up on first use.
vezor_drv_t *driver_of(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    if (!p->drv) {
        p->drv = vz_core_drv_find(dev);
        if (!p->drv)
            VZ_LOGE("[%s]cannot find driver for device: product=%s\n", dev->product);
    }
    return p->drv;
}

// A counted call into the device's driver: -1 when the device is closed, has
// no driver, or the call fails.
template <class F> int call_driver(vezor_dev_t *dev, const char *fn, F call)
{
    vz_dev_api_scope in(dev, fn);
    vezor_dev_priv_t *p = in.priv();
    if (!p)
        return -1;
    return driver_of(dev, p) && call(p) ? 0 : -1;
}

// A C caller may pass any number as a filter id; in C++ a value the enum
// cannot hold is undefined behaviour the moment it is read as the enum, so
// the id is read as its bytes and only the enum's own range goes on.
bool filter_id_ok(const vezor_filter_id_e &id)
{
    static_assert(sizeof(vezor_filter_id_e) == sizeof(int32_t), "filter ids are 32-bit");
    int32_t raw;
    std::memcpy(&raw, &id, sizeof raw);
    if (raw < 0 || raw > k_filter_id_max) {
        VZ_LOGE("[%s]filter id %d is not a filter\n", (int)raw);
        return false;
    }
    return true;
}

} // namespace

int vezor_filter_enable(vezor_dev_t *dev, vezor_filter_id_e id, const vezor_filter_args_u *args,
                        int32_t)
{
    if (!filter_id_ok(id))
        return -1;
    return call_driver(dev, __func__, [&](vezor_dev_priv_t *p) {
        return vz_drv_filter_enable(p, id, args);
    });
}

int vezor_filter_disable(vezor_dev_t *dev, vezor_filter_id_e id)
{
    if (!filter_id_ok(id))
        return -1;
    return call_driver(dev, __func__, [&](vezor_dev_priv_t *p) {
        return vz_drv_filter_disable(p, id);
    });
}

int vezor_use_case_list(vezor_dev_t *dev, vezor_use_case_info_t *list, int cnt)
{
    vz_dev_api_scope in(dev, __func__);
    vezor_dev_priv_t *p = in.priv();
    if (!p || !list || cnt <= 0 || !p->drv)
        return -1;
    // The driver takes a byte count: more room than 255 is offered as 255.
    return vz_drv_use_case_list(p, list, (uint8_t)(cnt > 255 ? 255 : cnt));
}

int vezor_get_cur_use_case(vezor_dev_t *dev, vezor_use_case_info_t *info)
{
    vz_dev_api_scope in(dev, __func__);
    vezor_dev_priv_t *p = in.priv();
    if (!p || !info || !p->drv)
        return -1;
    return vz_drv_use_case_get_cur(p, info);
}

int vezor_use_case_set_uid(vezor_dev_t *dev, int idx)
{
    vz_dev_api_scope in(dev, __func__);
    vezor_dev_priv_t *p = in.priv();
    if (!p || !p->drv)
        return -1;
    vezor_use_case_info_t cases[k_use_case_probe] = {};
    int n = vz_drv_use_case_list(p, cases, k_use_case_probe);
    if (n < 1)
        return -1;
    if (n > k_use_case_probe)
        n = k_use_case_probe; // the driver wrote no more than it was given room for
    if (idx < 0 || idx >= n) {
        VZ_LOGE("[%s]Wrong case idx '%d': only have %d cases\n", idx, n);
        return -1;
    }
    const vezor_use_case_info_t &uc = cases[idx];
    VZ_LOGN1("[%s]Set to case#%d '%s': uid, f=%u/%u, fps=%d\n", idx, uc.name ? uc.name : "",
             (unsigned)uc.mod_freqs[0], (unsigned)uc.mod_freqs[1], (int)uc.fps);

    vezor_param_item_t it = {};
    if (uc.mod_freqs[1]) {
        it.param_id = PARAM_DUAL_MOD_FREQ;
        it.param_val.dual_freq.mod_freq0 = uc.mod_freqs[0];
        it.param_val.dual_freq.mod_freq1 = uc.mod_freqs[1];
    } else {
        it.param_id = PARAM_MOD_FREQ;
        it.param_val.mod_freq = uc.mod_freqs[0];
    }
    if (!vezor_param_batch_set(dev, &it, 1))
        return -1;
    return vz_drv_use_case_set(p, idx);
}
