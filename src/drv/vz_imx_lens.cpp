// IMX570 lens parameters: which record describes the lens (a lens file or
// the calibration file's lens block, else the device's own values, else the
// built-in record) and its scaling to the size of an image.
#include "base/vz_log.h"
#include "vz_imx.h"

extern "C" {

void imx_lens_take_model(const vezor_param_len_bin_t *m)
{
    if (!m)
        return;
    vz_calib_len_param_t &d = imx_default_len_param;
    d.cx = m->cx, d.cy = m->cy, d.fx = m->fx, d.fy = m->fy;
    for (int k = 0; k < 16; k++)
        d.dcoef[k] = m->dcoef[k];
    d.n_dcoef = m->n_dcoef;
    d.img_w = m->img_w;
    d.img_h = m->img_h;
}

bool imx_lens_param_get(vezor_drv_t *row, vz_calib_len_param_t *out, int32_t w, int32_t h)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv || !out)
        return false;
    const vz_calib_len_param_t *src = &imx_default_len_param;
    if (pv->lens_file_loaded) {
        imx_lens_take_model(pv->lens_model);
    } else if (pv->dev_lens_valid) {
        src = &pv->dev_lens;
    }
    // A record of size 0, or an image that does not divide it, has no scale.
    const uint32_t iw = src->img_w, ih = src->img_h;
    if (w < 1 || h < 1 || iw == 0 || ih == 0 || iw % (uint32_t)w != 0 ||
        ih % (uint32_t)h != 0) {
        VZ_LOGW("[%s]lens param not match the frame size: lens: %dx%d, frame: %dx%d\n", (int)iw,
                (int)ih, (int)w, (int)h);
        return false;
    }
    const double sx = iw / (uint32_t)w, sy = ih / (uint32_t)h;
    *out = *src;
    out->cx = src->cx / sx;
    out->cy = src->cy / sy;
    out->fx = src->fx / sx;
    out->fy = src->fy / sy;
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
