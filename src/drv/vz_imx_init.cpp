// IMX570 driver state: creation at device open (defaults, bilateral
// context, clock synchronisation, the device's and the files' lens values,
// telemetry rows) and its release at close.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "core/vz_priv.h"
#include "vz_drv_sync.h"
#include "vz_imx.h"

namespace {

// Parameter ids of the device's distortion coefficients (beyond the
// enumeration): four floats d0..d3, then d4 as the first float.
constexpr int32_t k_param_lens_d0_3 = 86;
constexpr int32_t k_param_lens_d4 = 87;

// Runs on the zeroed state from vz_xcalloc, before vz_bpf2d_iir_init, which takes its size and
// sigmas from here; imx_on_update_intg_time reads an hdr_saved_fmt of -1 as no saved format.
void set_defaults(imx_priv_t *pv)
{
    pv->f_en_temp_monitor = 1;
    pv->f_en_temp_calib = 1;
    pv->f_param_hysteresis = 10;
    pv->f_param_scale = 1.0f;
    pv->f_param_bpf_sigma_spatial = 0.01f;
    pv->f_param_bpf_sigma_range = 0.02f;
    pv->f_param_bpf_range_min = 0;
    pv->f_param_bpf_range_max = 256;
    pv->f_param_gaus_iir_sigma = 0.1f;
    pv->work_w = 640;
    pv->work_h = 480;
    pv->hdr_saved_fmt = -1;
    pv->amp_hash = UINT32_MAX; // the cache holds no frame's amplitudes
}

void sync_clock(vezor_dev_t *dev)
{
    // The result of the set is ignored, so a clock that cannot be synchronised does not stop the
    // open.
    const vezor_param_item_t it = vz_drv_sync_time_item();
    (void)vezor_param_batch_set(dev, &it, 1);
}

// Copies the id's bytes into param_id instead of assigning them, so ids beyond the enumeration,
// such as 86 and 87, can be requested.
void set_raw_id(vezor_param_item_t *it, int32_t id)
{
    std::memcpy(&it->param_id, &id, sizeof id);
}

// The lens values the device keeps. They describe the sensor's full
// 640 x 480 image, as the built-in record and the calibration file's lens
// block do: the device reports no size of its own.
void read_dev_lens(vezor_dev_t *dev, imx_priv_t *pv)
{
    vezor_param_item_t it[3];
    std::memset(static_cast<void *>(it), 0, sizeof it);
    set_raw_id(&it[0], PARAM_INFO_LENS);
    set_raw_id(&it[1], k_param_lens_d0_3);
    set_raw_id(&it[2], k_param_lens_d4);
    for (auto &i : it)
        i.param_val_len = sizeof i.param_val;
    // On a failed read, or on values that are not all positive, dev_lens_valid stays 0 from the
    // zeroed state and the other lens sources decide.
    if (!vezor_param_batch_get(dev, it, 3))
        return;
    // The lens item is read as four little-endian floats: cx, cy, fx and fy at offsets 0, 4, 8 and
    // 12.
    const uint8_t *l = it[0].param_val.raw;
    const float cx = vz_rd_f32le(l), cy = vz_rd_f32le(l + 4), fx = vz_rd_f32le(l + 8),
                fy = vz_rd_f32le(l + 12);
    // Not "<= 0": a NaN is no lens either.
    if (!(cx > 0 && cy > 0 && fx > 0 && fy > 0))
        return;
    vz_calib_len_param_t &d = pv->dev_lens;
    std::memset(&d, 0, sizeof d);
    d.cx = cx, d.cy = cy, d.fx = fx, d.fy = fy;
    for (int k = 0; k < 4; k++)
        d.dcoef[k] = vz_rd_f32le(it[1].param_val.raw + 4 * k);
    d.dcoef[4] = vz_rd_f32le(it[2].param_val.raw);
    d.n_dcoef = 5;
    d.img_w = 640;
    d.img_h = 480;
    pv->dev_lens_valid = 1;
    VZ_LOGD("[%s]len param in dev: cx:%f, cy:%f, fx:%f, fy:%f, d0:%f, d1:%f, d2:%f, d3:%f ,d4:%f\n",
            d.cx, d.cy, d.fx, d.fy, d.dcoef[0], d.dcoef[1], d.dcoef[2], d.dcoef[3], d.dcoef[4]);
}

// The first lens file found: binary then text, with the device's id then
// without.
void load_lens_files(vezor_dev_t *dev, imx_priv_t *pv)
{
    // A model loaded earlier is released first, so only one is held; lens_file_loaded marks a hit,
    // and imx_lens_param_get then prefers this file over the device's own values.
    vezor_param_len_unload((vezor_param_len_bin_t *)pv->lens_model);
    pv->lens_model = nullptr;
    static const struct {
        bool bin, with_id;
    } order[4] = {{true, true}, {false, true}, {true, false}, {false, false}};
    char name[256];
    for (const auto &o : order) {
        if (!vezor_lens_param_filename(dev, name, sizeof name, o.bin, o.with_id))
            continue;
        if (o.bin) {
            vezor_param_len_bin_t *m = vezor_param_len_load_bin_file(name);
            if (!m)
                continue;
            pv->lens_model = m;
            // A binary model is also copied into the shared record that every IMX570 device falls
            // back to.
            imx_lens_take_model(m);
        } else {
            // The loader fills the whole record, and only from a whole file.
            vz_calib_len_param_t rec;
            if (vezor_param_len_load_2d_file(&rec, name) != 1)
                continue;
            // A text record replaces the shared record and is also kept as this device's own_lens.
            imx_lens_record_set(&rec);
            pv->own_lens = rec;
            pv->own_lens_valid = 1;
        }
        pv->lens_file_loaded = 1;
        VZ_LOGD("[%s]lens file loaded: %s\n", name);
        return;
    }
}

void register_telemetry(imx_priv_t *pv)
{
    const vztele_param_t rows[12] = {
        {"f_en_hysteresis", VZTELE_TYPE_BOOL, &pv->f_en_hysteresis},
        {"f_param_hysteresis", VZTELE_TYPE_U16, &pv->f_param_hysteresis},
        {"f_en_flyfilter", VZTELE_TYPE_BOOL, &pv->f_en_flyfilter},
        {"f_param_flyfilter_th", VZTELE_TYPE_U32, &pv->f_param_flyfilter_th},
        {"f_en_fill_hole", VZTELE_TYPE_BOOL, &pv->f_en_fill_hole},
        {"f_en_bpf2d_iir", VZTELE_TYPE_BOOL, &pv->f_en_bpf2d_iir},
        {"f_param_bpf_sigma_spatial", VZTELE_TYPE_FLOAT, &pv->f_param_bpf_sigma_spatial},
        {"f_param_bpf_sigma_range", VZTELE_TYPE_FLOAT, &pv->f_param_bpf_sigma_range},
        {"f_param_bpf_range_min", VZTELE_TYPE_U16, &pv->f_param_bpf_range_min},
        {"f_param_bpf_range_max", VZTELE_TYPE_U16, &pv->f_param_bpf_range_max},
        {"f_en_gaus_iir", VZTELE_TYPE_BOOL, &pv->f_en_gaus_iir},
        {"f_param_gaus_iir_sigma", VZTELE_TYPE_FLOAT, &pv->f_param_gaus_iir_sigma},
    };
    // vztele_register gets pv->tele_rows, which live as long as pv does; the assertion ties the
    // count 12 to the size of that array.
    static_assert(sizeof rows == sizeof pv->tele_rows, "twelve telemetry rows");
    std::memcpy(pv->tele_rows, rows, sizeof rows);
    pv->tele_handle = vztele_register(pv->tele_rows, 12);
}

} // namespace

extern "C" {

uint32_t imx_unamb_range_mm(uint32_t freq)
{
    if (freq == 0)
        return 0;
    // 0 is returned for 0 Hz and for a quotient that is NaN or not below 2^32, and
    // imx_event_freq_change refuses such a frequency.
    const float f = (float)(freq >> 16) * 65536.0f + (float)(freq & 0xFFFF);
    const float r = IMX_RANGE_MM_HZ_F32 / f;
    // Below 35 Hz the range does not fit in 32 bits.
    if (!(r < 4294967296.0f))
        return 0;
    return (uint32_t)r;
}

bool imx_is_imx570(const vezor_dev_t *dev)
{
    if (!dev)
        return false;
    // The product field is copied with a terminator added, so the string calls stop even when the
    // field is full.
    char product[sizeof dev->product + 1];
    std::memcpy(product, dev->product, sizeof dev->product);
    product[sizeof dev->product] = '\0';
    int a = 0, b = 0;
    // Matches the prefix "IMX570-" or text, "-Q", a number, "V" and a number: "AB-Q1V2-C" gives a
    // = 1 and b = 2, and sscanf counts only those two.
    return std::strncmp(product, "IMX570-", 7) == 0 ||
           std::sscanf(product, "%*32[^-]-Q%dV%d-%*32[^-]", &a, &b) == 2;
}

bool imx_init(vezor_drv_t *row, vezor_dev_t *dev)
{
    if (!row || !dev)
        return false;
    row->dev = dev;
    imx_priv_t *pv = (imx_priv_t *)vz_xcalloc(1, sizeof(imx_priv_t), __func__, -3);
    row->priv = pv;
    if (pthread_mutex_init(&pv->bpf_mutex, nullptr) != 0)
        vz_fatal_exit(__func__, "pthread_mutex_init", -1);
    // Defaults come before vz_bpf2d_iir_init, which reads them; a failed bilateral init is only
    // logged, while a failed mutex or model allocation ends the process.
    set_defaults(pv);
    if (!imx_calc_model_alloc(row))
        vz_fatal_exit(__func__, "malloc", -3);
    if (!vz_bpf2d_iir_init(&pv->bpf_ctx, pv->work_w, pv->work_h, pv->f_param_bpf_sigma_spatial,
                           pv->f_param_bpf_sigma_range, pv->f_param_bpf_range_min,
                           pv->f_param_bpf_range_max))
        VZ_LOGE("[%s]vz_bpf2d_iir_init failed\n");
    sync_clock(dev);
    // Device values are read before the files, and the files may replace the shared record, so the
    // lens map below is built from the record as the files left it.
    read_dev_lens(dev, pv);
    load_lens_files(dev, pv);
    const vz_calib_len_param_t rec = imx_lens_record_get();
    vz_priv_len_map_set(dev, &rec);
    register_telemetry(pv);
    pv->calib_freq_cnt = 0;
    // Only a product name that imx_is_imx570 accepts turns on the frequency-mode dependence of the
    // temperature coefficients.
    if (imx_is_imx570(dev)) {
        pv->temp_coef_freq_mode = 1;
        VZ_LOGN1("[%s] * Temp-ceof dependent on freq mode: Enabled\n");
    }
    return true;
}

void imx_uninit(vezor_drv_t *row)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv)
        return;
    // Telemetry is unregistered first because its rows point into pv; the bilateral context is
    // released while holding bpf_mutex, so the release waits for any other holder of that lock.
    vztele_unregister(pv->tele_handle);
    pv->tele_handle = nullptr;
    pthread_mutex_lock(&pv->bpf_mutex);
    vz_bpf2d_iir_uninit(&pv->bpf_ctx);
    pthread_mutex_unlock(&pv->bpf_mutex);
    imx_decode_release(pv);
    vz_priv_len_map_set(row->dev, nullptr);
    imx_calc_model_free(row);
    pthread_mutex_destroy(&pv->bpf_mutex);
    vezor_param_len_unload((vezor_param_len_bin_t *)pv->lens_model);
    // A model already copied into the shared record stays there after the unload; row->priv is
    // cleared so the row no longer points at the freed state.
    std::free(pv);
    row->priv = nullptr;
}

} // extern "C"
