// IMX570 use cases: three ways to run the sensor (near at 120 MHz, far and
// super far as frequency pairs), marked calibrated when the device's
// calibration holds their frequencies, and switched by frame rate and frame
// format (the core sets the frequencies first).
//
// The table is the driver's, shared by every IMX570 device: one device's
// listing marks rows calibrated while another copies them out, so it is
// read and written only under g_table_lock (nothing else is taken under
// it). The current use case is the device's, under its state lock.
#include <cstring>
#include <mutex>

#include "base/vz_log.h"
#include "vz_imx.h"

namespace {

constexpr int k_rows = 3;

// The calibrated marks are only ever set.
std::mutex g_table_lock;
vezor_use_case_info_t imx_use_case_table[k_rows] = { // g_table_lock
    {false, 30, 1, 0, 0.0f, {120000000, 0, 0, 0}, (char *)"Near : 120MHz"},
    {false, 30, 2, 1, 0.0f, {120000000, 40000000, 0, 0}, (char *)"Far : 120/40MHz"},
    {false, 30, 2, 2, 0.0f, {120000000, 20000000, 0, 0}, (char *)"Super far : 120/20MHz"},
};

bool calibrated(const imx_priv_t *pv, uint32_t f)
{
    const uint32_t n = pv->calib_freq_cnt < IMX_CALIB_FREQ_MAX ? pv->calib_freq_cnt
                                                                : IMX_CALIB_FREQ_MAX;
    for (uint32_t i = 0; i < n; i++)
        if (pv->calib_freqs[i] == f)
            return true;
    return false;
}

} // namespace

extern "C" {

int imx_use_case_list(vezor_drv_t *row, vezor_use_case_info_t *out, uint8_t n)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv || !out || n == 0)
        return -1;
    const int m = n < k_rows ? n : k_rows;
    std::lock_guard<std::mutex> hold(g_table_lock);
    for (int i = 0; i < m; i++) {
        vezor_use_case_info_t &uc = imx_use_case_table[i];
        if (calibrated(pv, uc.mod_freqs[0]) && (uc.freq_cnt < 2 || calibrated(pv, uc.mod_freqs[1])))
            uc.is_calibrated = true;
        out[i] = uc;
    }
    return m;
}

int imx_use_case_get_cur(vezor_drv_t *row, vezor_use_case_info_t *out)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv || !out || pv->cur_use_case >= (uint32_t)k_rows)
        return -1;
    std::lock_guard<std::mutex> hold(g_table_lock);
    *out = imx_use_case_table[pv->cur_use_case];
    return 0;
}

int imx_use_case_set(vezor_drv_t *row, int uid)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv || uid < 0 || uid >= k_rows)
        return -1;
    pv->cur_use_case = (uint32_t)uid;
    vezor_param_item_t it[2];
    std::memset(static_cast<void *>(it), 0, sizeof it);
    it[0].param_id = PARAM_FRAME_RATE;
    it[0].param_val_len = sizeof it[0].param_val.frame_rate;
    {
        std::lock_guard<std::mutex> hold(g_table_lock);
        it[0].param_val.frame_rate.fps = imx_use_case_table[uid].fps;
    }
    it[1].param_id = PARAM_FRAME_FORMAT;
    it[1].param_val_len = sizeof it[1].param_val.frame_format;
    it[1].param_val.frame_format.format =
        uid == 0 ? (pv->f_en_hdr ? FRAME_FMT_HDR_8DCS : FRAME_FMT_QI_SHIFT_LOSSLESS)
                 : FRAME_FMT_QI_SHIFT_LOSSLESS_DUAL_FREQ;
    return vezor_param_batch_set(row->dev, it, 2) ? 0 : -1;
}

uint32_t imx_calib_freq_list_get(vezor_drv_t *row, uint32_t *list, uint32_t *count)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv || !list || !count || pv->calib_freq_cnt == 0)
        return 0;
    // The caller's list (the device information's) has room for 37.
    uint32_t n = pv->calib_freq_cnt;
    if (n > IMX_CALIB_FREQ_MAX)
        n = IMX_CALIB_FREQ_MAX;
    if (n > 37)
        n = 37;
    std::memcpy(list, pv->calib_freqs, n * sizeof *list);
    *count = n;
    return n;
}

} // extern "C"
