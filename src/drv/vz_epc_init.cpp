// EPC driver set-up and release: the sensor registers written at open, the
// state with its defaults, the output mode the sensor reports, the
// ambient-light image and the bilateral context of the frame size.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "calib/vz_param.h"
#include "core/vz_priv.h"
#include "vz_drv_sync.h"
#include "vz_epc.h"

namespace {

// Registers written before the state exists (any failure fails the open).
constexpr uint32_t k_reg_mode_ctl = 139;
constexpr uint32_t k_reg_dll_first = 113; // 113..115
constexpr uint32_t k_reg_dll_cnt = 3;
constexpr uint32_t k_reg_seq = 174;
// Each demodulation register is read, has 0x30 set, and is written back, so its other bits are
// kept.
constexpr uint32_t k_reg_demod[4] = {34, 37, 40, 43};
constexpr uint32_t k_demod_bits = 0x30;
// The output mode is read back through register 18 after 250 is written to
// register 17 (the sensor's read-back selector).
constexpr uint32_t k_reg_outsel = 17;
constexpr uint32_t k_outsel_mode = 250;
constexpr uint32_t k_reg_outval = 18;

// Writes in a fixed order and stops at the first failed access: mode control 2, the three DLL
// registers zeroed, sequence 4, then the demodulation bits.
bool setup_registers(vezor_drv_t *drv)
{
    uint32_t v = 2;
    if (_epc_reg_rw(drv, 'w', k_reg_mode_ctl, 1, &v) != 0)
        return false;
    uint32_t zeros[k_reg_dll_cnt] = {0, 0, 0};
    if (_epc_reg_rw(drv, 'w', k_reg_dll_first, k_reg_dll_cnt, zeros) != 0)
        return false;
    v = 4;
    if (_epc_reg_rw(drv, 'w', k_reg_seq, 1, &v) != 0)
        return false;
    for (uint32_t reg : k_reg_demod) {
        uint32_t r = 0;
        if (_epc_reg_rw(drv, 'r', reg, 1, &r) != 0)
            return false;
        r |= k_demod_bits;
        if (_epc_reg_rw(drv, 'w', reg, 1, &r) != 0)
            return false;
    }
    return true;
}

// A transport that answers without filling the value (a replay) leaves the
// mode at 0, never at whatever the stack held.
uint32_t read_out_mode(vezor_drv_t *drv)
{
    // A failure of either access also yields 0.
    uint32_t sel = k_outsel_mode, mode = 0;
    if (_epc_reg_rw(drv, 'w', k_reg_outsel, 1, &sel) != 0 ||
        _epc_reg_rw(drv, 'r', k_reg_outval, 1, &mode) != 0)
        return 0;
    return mode;
}

// Only the listed fields are set; out_mode, read just before, is left alone so apply_model can
// still override it.
void set_defaults(epc_priv_t *p)
{
    p->f_en_pix_calib = 0;
    p->f_en_minamp = 1;
    p->f_en_auto_intg = 0;
    p->f_en_sync_delay = 0;
    p->f_en_temp_monitor = 1;
    p->f_en_hdr = 0;
    p->f_en_bpf2d_iir = 0;
    p->f_en_offset = 1;
    p->f_en_flyfilter = 0;
    p->f_en_hysteresis = 1;
    p->f_en_bfps = 0;
    p->f_en_sport = 0;
    p->f_en_sys_calib = 1;
    p->f_en_ambient_light = 1;
    p->f_en_temp_calib = 1;
    p->f_param_flyfilter_th = 0;
    p->f_param_hysteresis = 10;
    p->f_param_min_amp = 30;
    p->f_param_sat_ratio = 0;
    p->f_param_sync_delay = 0;
    p->f_param_offset_mm = 0;
    p->f_param_hdr_intg = 0;
    p->sys_calib_coeff = 1.0f;
    p->sys_calib_offset = 0.0f;
    p->ambient_light_coeff = 200;
    p->gray_hash = UINT32_MAX;
}

// The product's model code picks the models' particular features.
void apply_model(vezor_drv_t *drv, epc_priv_t *p)
{
    // One extra byte holds the terminator, so the scan stops at the field's end even when the name
    // fills the whole field.
    char product[sizeof drv->dev->product + 1];
    std::memcpy(product, drv->dev->product, sizeof drv->dev->product);
    product[sizeof drv->dev->product] = '\0';
    // The same field width as the registry's lookup, so that the code read
    // here is the one that chose this driver.
    char f0[33] = "", code[33] = "", f2[33] = "";
    // Fewer than two fields means no model code. For a product named X-M3-Y the code is M3 and
    // bfps is enabled; M5 instead forces the binned mode over the one the sensor reported.
    if (std::sscanf(product, "%32[^-]-%32[^-]-%32[^-]", f0, code, f2) < 2)
        return;
    if (std::strcmp(code, "M3") == 0) {
        p->f_en_bfps = 1;
        VZ_LOGD("[%s]bfps enabled for model: %s-%s\n", f0, code);
    } else if (std::strcmp(code, "M5") == 0) {
        p->out_mode = EPC_OUT_MODE_BINNED;
    }
}

void send_host_time(vezor_dev_t *dev)
{
    vezor_param_item_t it = vz_drv_sync_time_item();
    if (!vezor_param_batch_set(dev, &it, 1))
        VZ_LOGW("[%s]host time not sent to the device\n");
}

} // namespace

extern "C" {

int _epc_reg_rw(vezor_drv_t *drv, char op, uint32_t reg, uint16_t count, uint32_t *vals)
{
    if (!drv || !vals || (op != 'w' && op != 'r'))
        return -1;
    // count consecutive registers from reg on the first camera register bank; any failure returns
    // -1, success 0.
    const bool ok = op == 'w' ? vezor_reg_batch_write(drv->dev, DEV_REG_CAM0, reg, vals, count)
                              : vezor_reg_batch_read(drv->dev, DEV_REG_CAM0, reg, vals, count);
    if (!ok) {
        VZ_LOG_AS("_epc_reg_rw", LOG_LEVEL_ERROR, "ERR", "[%s]reg write fail!\n");
        return -1;
    }
    return 0;
}

bool epc_drv_init(vezor_drv_t *drv, vezor_dev_t *dev)
{
    if (!drv || !dev)
        return false;
    // priv is cleared before the registers are written, so a failed open leaves no state on drv.
    drv->dev = dev;
    drv->priv = nullptr;
    if (!setup_registers(drv))
        return false;
    return epc_init(drv);
}

bool epc_init(vezor_drv_t *drv)
{
    if (!drv || !drv->dev)
        return false;
    epc_priv_t *p = static_cast<epc_priv_t *>(vz_xcalloc(1, sizeof(epc_priv_t), "epc_init", -3));
    // The state is attached to drv before the calls below, since each of them takes only drv.
    drv->priv = p;
    // Failing to create either lock ends the process rather than failing the open.
    if (pthread_mutex_init(&p->ambient_lock, nullptr) != 0 ||
        pthread_mutex_init(&p->decode_lock, nullptr) != 0)
        vz_fatal_exit("epc_init", "pthread_mutex_init", -1);

    epc_lens_file_search(drv);
    vz_calib_len_map_t *map = vz_priv_get_len_calib_handle(drv->dev);
    const vz_calib_len_param_t lens = epc_lens_record_get();
    // A map that cannot be built only warns; the open goes on.
    if (map && vz_calib_len_init_map(map, &lens) < 0)
        VZ_LOGW("[%s]no undistortion map from the lens model\n");

    p->out_mode = read_out_mode(drv);
    set_defaults(p);
    apply_model(drv, p);
    // The frame size follows the final out_mode: 160 x 60 when binned, otherwise 320 x 240.
    const bool binned = p->out_mode == EPC_OUT_MODE_BINNED;
    p->width = binned ? 160 : 320;
    p->height = binned ? 60 : 240;
    epc_calc_calib_init(drv);

    // Two bytes per pixel: 153600 bytes at 320 x 240, 19200 at 160 x 60.
    p->ambient_buf_len = p->width * p->height * 2;
    p->ambient_buf =
        static_cast<uint16_t *>(vz_xcalloc(1, p->ambient_buf_len, "epc_init", -3));

    p->bpf_sigma_spatial = 0.02f;
    p->bpf_sigma_range = 0.1f;
    p->bpf_range_min = 0;
    p->bpf_range_max = 4096;
    // An init failure is only logged, and the open still succeeds.
    if (!vz_bpf2d_iir_init(&p->bpf_ctx, p->width, p->height, p->bpf_sigma_spatial,
                           p->bpf_sigma_range, p->bpf_range_min, p->bpf_range_max))
        VZ_LOGE("[%s]vz_bpf2d_iir_init failed\n");

    send_host_time(drv->dev);
    p->calib_freq_cnt = 0;
    return true;
}

// Releases the context, buffers, maps, calibration, locks and lens models, then the state itself;
// priv is cleared last so later calls find no state.
void epc_uninit(vezor_drv_t *drv)
{
    epc_priv_t *p = epc_priv_of(drv);
    if (!p)
        return;
    vz_bpf2d_iir_uninit(&p->bpf_ctx);
    std::free(p->bfps_buf);
    std::free(p->gray_cache);
    std::free(p->decode_buf);
    vz_calib_len_uninit_map(vz_priv_get_len_calib_handle(drv->dev));
    std::free(p->ambient_buf);
    p->ambient_buf = nullptr;
    p->ambient_buf_len = 0;
    epc_calc_calib_free(drv);
    pthread_mutex_destroy(&p->ambient_lock);
    pthread_mutex_destroy(&p->decode_lock);
    std::free(p->minamp_mask);
    vezor_param_len_unload(p->lens_bin);
    vezor_param_len_unload(p->calib_lens);
    std::free(p);
    drv->priv = nullptr;
}

} // extern "C"
