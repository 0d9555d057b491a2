// A registry row with a fresh IMX570 driver state and calibration model,
// set to a frequency (or pair) the way the driver sets them.
#ifndef VZT_IMX_RIG_H
#define VZT_IMX_RIG_H

#include <cstdlib>
#include <cstring>
#include <string>

#include "drv/vz_imx.h"

namespace vzt {

// Unambiguous range as the driver keeps it: c/2f in single precision,
// truncated to whole millimetres.
inline uint32_t imx_drv_range(uint32_t f)
{
    if (!f)
        return 0;
    return (uint32_t)(149896216576.0f / ((float)(f >> 16) * 65536.0f + (float)(f & 0xFFFF)));
}

struct ImxRig {
    vezor_dev_t dev;
    vezor_drv_t row;
    imx_priv_t *pv;

    explicit ImxRig(uint32_t f0 = 120000000, uint32_t f1 = 0, uint16_t w = 640, uint16_t h = 480)
    {
        std::memset(&dev, 0, sizeof dev);
        std::strcpy(dev.product, "VZ-Q570V4-T");
        pv = (imx_priv_t *)std::calloc(1, sizeof(imx_priv_t));
        row = vezor_drv_t{"SONY IMX570 driver", "Q570V4", nullptr, &dev, pv};
        pv->work_w = w;
        pv->work_h = h;
        pv->f_en_temp_calib = 1;
        pv->f_param_scale = 1.0f;
        pv->temp_coef_freq_mode = 1;
        imx_calc_model_alloc(&row);
        imx_calc_temp_model_default(&row);
        set_freq(f0, f1);
    }
    ~ImxRig()
    {
        imx_calc_model_free(&row);
        vezor_param_len_unload((vezor_param_len_bin_t *)pv->lens_model);
        std::free(pv);
    }
    ImxRig(const ImxRig &) = delete;
    ImxRig &operator=(const ImxRig &) = delete;

    void set_freq(uint32_t f0, uint32_t f1)
    {
        pv->freq0 = f0;
        pv->freq1 = f1;
        pv->dual_freq = f1 != 0;
        pv->unamb_range = imx_drv_range(f0);
        pv->unamb_range0 = f1 ? imx_drv_range(f0) : 0;
        pv->unamb_range1 = imx_drv_range(f1);
    }
    void set_file(const std::string &path)
    {
        std::memset(pv->param_name, 0, sizeof pv->param_name);
        std::strncpy(pv->param_name, path.c_str(), sizeof pv->param_name - 1);
        pv->calib_file_valid = 1;
    }
    int mount() { return pv->freq1 ? imx_calc_mount_calib_ex(&row, 1) : imx_calc_mount_calib(&row); }
    imx_calc_model_t *model() { return pv->calc_model; }
};

} // namespace vzt

#endif
