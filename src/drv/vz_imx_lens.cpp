// IMX570 lens parameters: which record describes the lens (a lens file or
// the calibration file's lens block, else the device's own values, else the
// built-in record) and its scaling to the size of an image.
//
// The built-in record is the driver's, shared by every IMX570 device: a
// lens model or a calibration file of one device replaces it for all. It
// is read and written only under g_record_lock, so that a device's refresh
// from its lens model and the copy it hands out are one step, whatever the
// devices of other rows do meanwhile (each device's state lock guards only
// that device). Nothing else is taken under g_record_lock.
#include <mutex>

#include "base/vz_log.h"
#include "vz_imx.h"

namespace {

std::mutex g_record_lock;
vz_calib_len_param_t g_record = { // g_record_lock
    335.591, 256.24, 1378.12, 1377.11,
    {0.079031, 3.44739, -0.000478177, -0.00588696, -33.6074},
    5, 640, 480,
};

// Caller holds g_record_lock.
void take_model_locked(const vezor_param_len_bin_t *m)
{
    if (!m)
        return;
    vz_calib_len_param_t &d = g_record;
    d.cx = m->cx, d.cy = m->cy, d.fx = m->fx, d.fy = m->fy;
    for (int k = 0; k < 16; k++)
        d.dcoef[k] = m->dcoef[k];
    d.n_dcoef = m->n_dcoef;
    d.img_w = m->img_w;
    d.img_h = m->img_h;
}

} // namespace

extern "C" {

vz_calib_len_param_t imx_lens_record_get(void)
{
    std::lock_guard<std::mutex> hold(g_record_lock);
    return g_record;
}

void imx_lens_record_set(const vz_calib_len_param_t *rec)
{
    std::lock_guard<std::mutex> hold(g_record_lock);
    g_record = *rec;
}

void imx_lens_take_model(const vezor_param_len_bin_t *m)
{
    std::lock_guard<std::mutex> hold(g_record_lock);
    take_model_locked(m);
}

void imx_lens_take_calib_header(const vezor_param_t *h, vz_calib_len_param_t *out)
{
    std::lock_guard<std::mutex> hold(g_record_lock);
    vz_calib_len_param_t &d = g_record;
    d.cx = h->cx, d.cy = h->cy, d.fx = h->fx, d.fy = h->fy;
    for (int k = 0; k < 5; k++)
        d.dcoef[k] = h->dcoef[k];
    d.img_w = 640;
    d.img_h = 480;
    *out = d;
}

bool imx_lens_param_get(vezor_drv_t *row, vz_calib_len_param_t *out, int32_t w, int32_t h)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv || !out)
        return false;
    // A device's own files describe its lens: the shared record serves only
    // a device that has none, else a second camera's files would give this
    // one their intrinsics.
    vz_calib_len_param_t src;
    if (pv->lens_file_loaded && pv->lens_model) {
        std::lock_guard<std::mutex> hold(g_record_lock);
        take_model_locked(pv->lens_model);
        src = g_record;
    } else if (pv->lens_file_loaded && pv->own_lens_valid) {
        src = pv->own_lens;
    } else if (pv->dev_lens_valid) {
        src = pv->dev_lens;
    } else if (pv->own_lens_valid) {
        src = pv->own_lens;
    } else {
        src = imx_lens_record_get();
    }
    // A record of size 0, or an image that does not divide it, has no scale.
    const uint32_t iw = src.img_w, ih = src.img_h;
    if (w < 1 || h < 1 || iw == 0 || ih == 0 || iw % (uint32_t)w != 0 ||
        ih % (uint32_t)h != 0) {
        VZ_LOGW("[%s]lens param not match the frame size: lens: %dx%d, frame: %dx%d\n", (int)iw,
                (int)ih, (int)w, (int)h);
        return false;
    }
    const double sx = iw / (uint32_t)w, sy = ih / (uint32_t)h;
    *out = src;
    out->cx = src.cx / sx;
    out->cy = src.cy / sy;
    out->fx = src.fx / sx;
    out->fy = src.fy / sy;
    out->img_w = (uint32_t)w;
    out->img_h = (uint32_t)h;
    return true;
}

bool imx_drv_lens_param_get(vezor_drv_t *row, vz_calib_len_param_t *out, uint32_t w, uint32_t h,
                            uint32_t)
{
    if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX)
        return false;
    return imx_lens_param_get(row, out, (int32_t)w, (int32_t)h);
}

const vezor_param_len_bin_t *imx_len_bin_param_get(vezor_drv_t *row)
{
    imx_priv_t *pv = imx_priv(row);
    return pv ? pv->lens_model : nullptr;
}

} // extern "C"
