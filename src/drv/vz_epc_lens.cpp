// EPC lens model: the built-in one, the lens files that replace it at open,
// the lens parameters of a frame size derived from it, the device's
// undistortion map, and the list of calibrated frequencies.
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "base/vz_log.h"
#include "calib/vz_param.h"
#include "core/vz_priv.h"
#include "vz_epc.h"

// Process-wide: a lens file found by one device's open stays in effect for
// the EPC devices opened after it. Read and written under g_record_lock
// (each device's state lock guards that device only); nothing else is taken
// under it.
vz_calib_len_param_t epc_default_len_param = {
    157.262, 122.083, 210.783, 204.817,
    {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954}, 0, 320, 240,
};

namespace {

std::mutex g_record_lock;

constexpr int k_name_room = EPC_PARAM_FNAME_ROOM;
// Entries of the device information's frequency list.
constexpr uint32_t k_freq_list_room = 37;

// A model the map and the per-size scaling can use.
bool usable(const vz_calib_len_param_t &m)
{
    return m.img_w > 0 && m.img_h > 0 && m.fx != 0.0 && m.fy != 0.0;
}

void from_bin(const vezor_param_len_bin_t *b, vz_calib_len_param_t *m)
{
    std::memset(m, 0, sizeof *m);
    m->cx = b->cx;
    m->cy = b->cy;
    m->fx = b->fx;
    m->fy = b->fy;
    for (int i = 0; i < 16; i++)
        m->dcoef[i] = b->dcoef[i];
    m->n_dcoef = b->n_dcoef;
    m->img_w = b->img_w;
    m->img_h = b->img_h;
}

// One lens file; true when it loaded and replaced the built-in model.
bool try_lens_file(vezor_drv_t *drv, epc_priv_t *p, bool bin, bool with_id)
{
    char name[k_name_room];
    if (!vezor_lens_param_filename(drv->dev, name, k_name_room, bin, with_id))
        return false;
    if (std::strlen(name) >= (size_t)k_name_room - 2) {
        VZ_LOGE("[%s]lens file name longer than %d characters: %s\n", k_name_room - 3, name);
        return false;
    }
    vz_calib_len_param_t m;
    if (bin) {
        vezor_param_len_bin_t *b = vezor_param_len_load_bin_file(name);
        if (!b)
            return false;
        from_bin(b, &m);
        if (!usable(m)) {
            VZ_LOGE("[%s]lens model of %s unusable: %ux%u, fx/fy=%f/%f\n", name, m.img_w,
                    m.img_h, m.fx, m.fy);
            vezor_param_len_unload(b);
            return false;
        }
        p->lens_bin = b;
    } else {
        if (vezor_param_len_load_2d_file(&m, name) != 1)
            return false;
        if (!usable(m)) {
            VZ_LOGE("[%s]lens parameters of %s unusable: %ux%u, fx/fy=%f/%f\n", name, m.img_w,
                    m.img_h, m.fx, m.fy);
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> hold(g_record_lock);
        epc_default_len_param = m;
    }
    if (!bin) {
        p->own_lens = m;
        p->own_lens_valid = 1;
    }
    p->lens_file_loaded = 1;
    VZ_LOGD("[%s]lens file %s: %ux%u, [%f,%f,%f,%f]\n", name, m.img_w, m.img_h, m.cx, m.cy,
            m.fx, m.fy);
    return true;
}

const vezor_param_len_bin_t *bin_model(const epc_priv_t *p)
{
    if (p->lens_file_loaded && p->lens_bin)
        return p->lens_bin;
    return p->calib_lens;
}

// The model scaled to a w x h frame; the caller's hold of the state lock
// keeps the calibration (whose lens model may be the source) from being
// remounted meanwhile.
bool lens_for(const epc_priv_t *p, vz_calib_len_param_t *out, uint32_t w, uint32_t h)
{
    if (w < 1 || h < 1)
        return false;
    // A device's own file describes its lens: the shared record serves only
    // a device that has none.
    vz_calib_len_param_t m;
    if (const vezor_param_len_bin_t *b = bin_model(p))
        from_bin(b, &m);
    else if (p->lens_file_loaded && p->own_lens_valid)
        m = p->own_lens;
    else
        m = epc_lens_record_get();
    // A model without a size scales to nothing (a division by zero).
    if (m.img_w == 0 || m.img_h == 0 || m.img_w % w != 0 || m.img_h % h != 0) {
        VZ_LOGW("[%s]lens param not match the frame size: lens: %dx%d, frame: %dx%d\n",
                (int)m.img_w, (int)m.img_h, (int)w, (int)h);
        return false;
    }
    const double bx = m.img_w / w, by = m.img_h / h;
    *out = m;
    out->cx = m.cx / bx;
    out->cy = m.cy / by;
    out->fx = m.fx / bx;
    out->fy = m.fy / by;
    out->img_w = w;
    out->img_h = h;
    return true;
}

} // namespace

void epc_lens_file_search(vezor_drv_t *drv)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p || !drv->dev)
        return;
    for (bool with_id : {true, false})
        for (bool bin : {true, false})
            if (try_lens_file(drv, p, bin, with_id))
                return;
}

void epc_lens_map_rebuild(vezor_drv_t *drv)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return;
    vz_calib_len_param_t m;
    std::memset(&m, 0, sizeof m);
    // Without parameters for this size the map stays as it was: a map for
    // another size is never used for this one, and one built from the
    // cleared record would be none at all.
    if (!drv->dev || !lens_for(p, &m, p->width, p->height))
        return;
    // Swapped in whole: lens calls of other threads may be reading the old.
    if (vz_priv_len_map_set(drv->dev, &m) < 0)
        VZ_LOGW("[%s]no undistortion map for %ux%u\n", p->width, p->height);
}

vz_calib_len_param_t epc_lens_record_get(void)
{
    std::lock_guard<std::mutex> hold(g_record_lock);
    return epc_default_len_param;
}

extern "C" {

const vezor_param_len_bin_t *epc_len_bin_param_get(vezor_drv_t *drv)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return nullptr;
    // The model returned lives until close: remounts never free it.
    return bin_model(p);
}

bool epc_lens_param_get(vezor_drv_t *drv, vz_calib_len_param_t *out, uint32_t w, uint32_t h,
                        uint32_t)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p || !out)
        return false;
    return lens_for(p, out, w, h);
}

uint32_t epc_calib_freq_list_get(vezor_drv_t *drv, uint32_t *list, uint32_t *count)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p || !list || !count || p->calib_freq_cnt == 0)
        return 0;
    // The device information has room for 37; the loader lists up to 100.
    uint32_t n = p->calib_freq_cnt < k_freq_list_room ? p->calib_freq_cnt : k_freq_list_room;
    const uint32_t have = sizeof p->calib_freqs / sizeof p->calib_freqs[0];
    if (n > have)
        n = have;
    std::memcpy(list, p->calib_freqs, n * sizeof *list);
    *count = n;
    return n;
}

} // extern "C"
