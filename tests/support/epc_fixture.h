// An EPC driver row with its state set to the driver's defaults, for tests
// that run the decoder, the kernels and the calibration mount without a
// device.
#ifndef VZT_EPC_FIXTURE_H
#define VZT_EPC_FIXTURE_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drv/vz_epc.h"

namespace vzt {

struct EpcRow {
    vezor_drv_t drv{};
    epc_priv_t *p;

    explicit EpcRow(uint32_t freq = 12000000, uint32_t out_mode = EPC_OUT_MODE_ROI)
    {
        p = static_cast<epc_priv_t *>(std::calloc(1, sizeof *p));
        drv.priv = p;
        p->out_mode = out_mode;
        p->f_en_minamp = p->f_en_temp_monitor = p->f_en_offset = p->f_en_hysteresis = 1;
        p->f_en_sys_calib = p->f_en_ambient_light = p->f_en_temp_calib = 1;
        p->f_param_hysteresis = 10;
        p->f_param_min_amp = 30;
        p->sys_calib_coeff = 1.0f;
        p->ambient_light_coeff = 200;
        p->gray_hash = UINT32_MAX;
        p->width = out_mode == EPC_OUT_MODE_BINNED ? 160 : 320;
        p->height = out_mode == EPC_OUT_MODE_BINNED ? 60 : 240;
        pthread_mutex_init(&p->ambient_lock, nullptr);
        pthread_mutex_init(&p->decode_lock, nullptr);
        p->ambient_buf_len = p->width * p->height * 2;
        p->ambient_buf = static_cast<uint16_t *>(std::calloc(p->ambient_buf_len, 1));
        calib_drnu_result_init(&p->calib);
        set_freq(freq);
    }
    ~EpcRow()
    {
        calib_drnu_result_unload(&p->calib);
        vezor_param_len_unload(p->calib_lens);
        vz_bpf2d_iir_uninit(&p->bpf_ctx);
        std::free(p->ambient_buf);
        std::free(p->gray_cache);
        std::free(p->decode_buf);
        std::free(p->minamp_mask);
        pthread_mutex_destroy(&p->ambient_lock);
        pthread_mutex_destroy(&p->decode_lock);
        std::free(p);
    }
    EpcRow(const EpcRow &) = delete;
    EpcRow &operator=(const EpcRow &) = delete;

    // The driver's range: half the speed of light as a float, truncated.
    void set_freq(uint32_t f)
    {
        p->mod_freq = f;
        p->range_mm = f ? (uint32_t)(149896216576.0f / (float)f) : 0;
    }
    // Mounts the calibration of mod_freq from a parameter file.
    int mount(const std::string &path)
    {
        std::snprintf(p->param_fname, sizeof p->param_fname, "%s", path.c_str());
        const int r = epc_calc_mount_calib(&drv);
        if (p->mod_freq)
            set_freq(p->mod_freq);
        return r;
    }
};

} // namespace vzt

#endif
