// Mounting the IMX570 calibration of one frequency or a pair: the loaded
// DRNU block (finished table or reference captures) becomes per-pixel
// tables cut to the working window, plus the model's global constants.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_imx.h"
#include "vz_imx_calib_fit.h"

namespace {

// Mounts per-pixel calibration tables for frequency slot 0, and also slot 1 for a pair. mount_slot
// loads the data and checks the description's temperatures, reference count, sizes and payload
// length. It rescales 16-bit reference samples to 32768 when needed, then takes either a finished
// table (table_path) or a fit of reference captures (ref_path). Both paths end in resample, which
// box-averages two planes into work_w x work_h tables. The Mount record carries the driver, model,
// logged name, single flag and loaded header through these calls, and any failure in mount
// unmounts and restores the default scale and offset.
constexpr size_t k_tbl_head = 48; // global constants in front of a finished table

// Lines of a mount carry the name of the mount operation that runs.
#define MT_LOG(mt, level, tag, fmt, ...) VZ_LOG_AS((mt).fn, level, tag, fmt, ##__VA_ARGS__)
#define MT_LOGW(mt, fmt, ...) MT_LOG(mt, LOG_LEVEL_WARN, "WRN", fmt, ##__VA_ARGS__)
#define MT_LOGE(mt, fmt, ...) MT_LOG(mt, LOG_LEVEL_ERROR, "ERR", fmt, ##__VA_ARGS__)
#define MT_LOGD(mt, fmt, ...) MT_LOG(mt, LOG_LEVEL_DEBUG, "DBG", fmt, ##__VA_ARGS__)

struct Mount {
    vezor_drv_t *row;
    imx_priv_t *pv;
    imx_calc_model_t *m;
    const char *fn; // logged name
    bool single;
    vezor_param_t hdr;
};

float *alloc_table(size_t n_floats)
{
    // Rounds the size up to a multiple of 16, which aligned_alloc needs for this alignment; 5
    // floats (20 bytes) become 32, and zero floats request 16.
    const size_t bytes = (n_floats * sizeof(float) + 15) & ~(size_t)15;
    float *t = (float *)std::aligned_alloc(16, bytes ? bytes : 16);
    if (!t)
        vz_fatal_exit("imx_calc_mount_calib", "malloc failed", -3);
    std::memset(t, 0, bytes);
    return t;
}

float plane_value(const float *plane, const uint8_t *bytes, size_t i)
{
    // A float plane, when given, is used instead of the file bytes, where entry i is the
    // little-endian float at offset 4 i.
    return plane ? plane[i] : vz_rd_f32le(bytes + 4 * i);
}

/*
 * Box means of the two w x h source planes into a table of the working
 * window: box (i, j) covers bx x by pixels from (roi_col + i bx,
 * roi_row + j by). Exactly work_w x work_h entries are written; a box that
 * reaches past the image uses the pixels inside it, and one with none (or a
 * mean that is not finite) takes the fallback. Either source is given as
 * floats or as little-endian file bytes.
 */
float *resample(const imx_priv_t *pv, uint32_t w, uint32_t h, const float *p0, const float *p1,
                const uint8_t *b0, const uint8_t *b1, bool mirror, float fb0, float fb1)
{
    const uint32_t ww = pv->work_w, wh = pv->work_h;
    // Integer division gives the box size: a 640x480 image with a 320x240 window gives 2x2 boxes.
    const uint32_t bx = w / ww, by = h / wh;
    const size_t n = (size_t)ww * wh;
    // One block holds plane 0 at entries [0, n) and plane 1 at [n, 2n).
    float *t = alloc_table(2 * n);
    size_t i = 0;
    for (uint32_t j = 0; j < wh; j++) {
        const uint64_t y0 = pv->roi_row + (uint64_t)j * by;
        for (uint32_t k = 0; k < ww; k++, i++) {
            const uint64_t x0 = pv->roi_col + (uint64_t)k * bx;
            double s0 = 0, s1 = 0;
            uint32_t cnt = 0;
            for (uint64_t y = y0; y < y0 + by && y < h; y++) {
                for (uint64_t x = x0; x < x0 + bx && x < w; x++) {
                    // Mirroring reads column w-1-x, so boxes are placed in unmirrored coordinates
                    // but read from the flipped row.
                    const size_t src = (size_t)y * w + (mirror ? w - 1 - x : x);
                    s0 += plane_value(p0, b0, src);
                    s1 += plane_value(p1, b1, src);
                    cnt++;
                }
            }
            const float v0 = cnt ? (float)(s0 / cnt) : NAN;
            const float v1 = cnt ? (float)(s1 / cnt) : NAN;
            // If either mean is not finite, both planes take their fallbacks together.
            const bool ok = std::isfinite(v0) && std::isfinite(v1);
            t[i] = ok ? v0 : fb0;
            t[n + i] = ok ? v1 : fb1;
        }
    }
    return t;
}

bool window_ok(const Mount &mt, uint32_t w, uint32_t h)
{
    const imx_priv_t *pv = mt.pv;
    // Only the window size and its origin are checked here; a window that runs past the image edge
    // from its origin is left to resample's clipping.
    if (pv->work_w == 0 || pv->work_h == 0 || pv->work_w > w || pv->work_h > h ||
        pv->roi_row >= h || pv->roi_col >= w) {
        MT_LOGE(mt, "[%s]working window %ux%u @ (%u, %u) not inside calib image %ux%u\n", pv->work_w,
                pv->work_h, pv->roi_col, pv->roi_row, w, h);
        return false;
    }
    return true;
}

bool table_path(Mount &mt, int slot, const calib_drnu_desc_t &d)
{
    imx_calc_model_t *m = mt.m;
    const uint8_t *b = m->drnu_payload;
    // The table head holds a u32 scale at offset 0, an s32 offset at 4 and four floats at 8..23;
    // the planes begin at k_tbl_head.
    uint32_t scale = vz_rd_u32le(b);
    // Only a single mount clamps the scale: a value outside 800..1200 becomes 1000.
    if (mt.single && (scale > 1200 || scale < 800)) {
        MT_LOGW(mt, "[%s]wrong simple scale: %d, revert to 1000\n", (int)scale);
        scale = 1000;
    }
    m->scale_um[slot] = scale;
    m->offset_mm[slot] = vz_rd_s32le(b + 4);
    float sf[4];
    for (int k = 0; k < 4; k++)
        sf[k] = vz_rd_f32le(b + 8 + 4 * k);
    // One non-finite value zeroes all four, so no partial fit is kept.
    if (!(std::isfinite(sf[0]) && std::isfinite(sf[1]) && std::isfinite(sf[2]) &&
          std::isfinite(sf[3]))) {
        MT_LOGW(mt, "[%s]SFIT not finite: no cyclic correction\n");
        sf[0] = sf[1] = sf[2] = sf[3] = 0.0f;
    }
    m->sfit_amp[slot] = sf[0];
    m->sfit_omega[slot] = sf[1];
    m->sfit_pha[slot] = sf[2];
    m->sfit_ofs[slot] = sf[3];
    VZ_LOG_AS(mt.fn, mt.single ? LOG_LEVEL_DEBUG : LOG_LEVEL_TRACE, mt.single ? "DBG" : "TRC",
              "[%s]SFIT : amp=%f, omega=%f, pha=%f, ofs=%f\n", (double)sf[0], (double)sf[1],
              (double)sf[2], (double)sf[3]);
    const size_t n = (size_t)d.w * d.h;
    const uint8_t *p0 = b + k_tbl_head;
    // The two planes are w*h little-endian floats each, placed back to back; their fallbacks are 1
    // and 0, and only a single mount with h_reverse mirrors them.
    m->drnu_tbl[slot] = resample(mt.pv, d.w, d.h, nullptr, nullptr, p0, p0 + 4 * n,
                                 mt.single && mt.pv->h_reverse, 1.0f, 0.0f);
    return true;
}

bool ref_path(Mount &mt, int slot, const calib_drnu_desc_t &d, float U)
{
    const size_t n = (size_t)d.w * d.h;
    // The fit fills two w*h float planes here and may replace the fallbacks 1 and 0.
    float *work = (float *)vz_xmalloc(2 * n * sizeof(float), mt.fn, -3);
    imx_fit_in_t in;
    in.slot = slot;
    in.data_ver = mt.hdr.data_ver;
    in.range = U;
    in.desc = &d;
    in.payload = mt.m->drnu_payload;
    in.fn = mt.fn;
    float fb0 = 1.0f, fb1 = 0.0f;
    const bool ok = imx_calib_fit_refs(mt.row, &in, work, work + n, &fb0, &fb1);
    // When the fit fails, no table is set for this slot.
    if (ok)
        mt.m->drnu_tbl[slot] = resample(mt.pv, d.w, d.h, work, work + n, nullptr, nullptr, false,
                                        fb0, fb1);
    std::free(work);
    return ok;
}

// One slot: load, check, convert and mount. False takes the failure path.
bool mount_slot(Mount &mt, int slot)
{
    imx_priv_t *pv = mt.pv;
    imx_calc_model_t *m = mt.m;
    // A reference into pv, so a zero frequency is replaced by the description's own frequency
    // below.
    uint32_t &freq = slot == 0 ? pv->freq0 : pv->freq1;
    if (!_cal_load_calib_data(mt.row, freq, &mt.hdr))
        return false;
    calib_drnu_desc_t &d = m->drnu_desc;
    if (freq == 0)
        freq = d.freq;
    // An IB temperature outside -200..1100 is replaced by the CB temperature.
    if (d.t_ib < -200 || d.t_ib > 1100) {
        MT_LOGW(mt, "[%s]wrong IB calib temp %d: set to same as cb %d\n", d.t_ib, d.t_cb);
        d.t_ib = d.t_cb;
    }
    if (d.nref < 2) {
        MT_LOGW(mt, "[%s]wrong num_dist in calib data: %d\n", (int)d.nref);
        return false;
    }
    // Only a single mount rejects zero sizes; the ex mount assumes 640x480 in their place.
    if (d.w == 0 || d.h == 0) {
        if (mt.single) {
            MT_LOGW(mt, "[%s]wrong wxh=%ux%u in calib header\n", d.w, d.h);
            return false;
        }
        if (d.w == 0)
            d.w = 640;
        if (d.h == 0)
            d.h = 480;
    }
    // The counts of the description must describe the payload before any
    // of it is read or converted.
    uint64_t need = 0;
    const bool table = m->drnu_is_table;
    // A table needs 8*w*h + 48 bytes (two float planes plus the head). References need nref*(20 +
    // 2*w*h) bytes: 640x480 with nref 4 needs (614400+20)*4 = 2457680. Any overflow makes sized
    // false.
    const bool sized =
        d.w <= CALIB_DRNU_MAX_DIM && d.h <= CALIB_DRNU_MAX_DIM &&
        (table ? vz_mul_u64(8ull * d.w, d.h, &need) && vz_add_u64(need, k_tbl_head, &need)
               : vz_mul_u64(2ull * d.w, d.h, &need) && vz_add_u64(need, 20, &need) &&
                     vz_mul_u64(need, (uint64_t)d.nref, &need));
    if (!sized || m->drnu_payload_len < need) {
        MT_LOGE(mt, "[%s]calib blk of %ux%u (nref=%d) needs %llu bytes, has %llu\n", d.w, d.h,
                (int)d.nref, (unsigned long long)need, (unsigned long long)m->drnu_payload_len);
        return false;
    }
    // The reference fit is refused for images smaller than 5x5.
    if (!table && (d.w < 5 || d.h < 5)) {
        MT_LOGE(mt, "[%s]calib image %ux%u too small for the reference fit\n", d.w, d.h);
        return false;
    }
    if (!window_ok(mt, d.w, d.h))
        return false;
    // A zero scale is treated as 30000.
    if (d.scale == 0)
        d.scale = 30000;
    // Finished tables hold floats, not phase samples: they are never
    // converted.
    if (d.scale != 32768 && !table) {
        MT_LOGD(mt, "[%s]scale %d -> %d\n", (int)d.scale, 32768);
        const uint64_t n_px = (uint64_t)d.w * d.h;
        const size_t rec = 20 + 2 * (size_t)n_px;
        for (int k = 0; k < d.nref; k++) {
            uint8_t *s = m->drnu_payload + (size_t)k * rec + 20;
            for (uint64_t i = 0; i < n_px; i++) {
                const uint32_t v = vz_rd_u16le(s + 2 * i);
                // Each sample is mapped onto a 32768 scale; with scale 30000, 15000 becomes
                // 15000*32768/30000 = 16384. The product stays within uint32 for any 16-bit value.
                vz_wr_u16le(s + 2 * i, (uint16_t)((v * 32768u) / d.scale));
            }
        }
    }
    m->temp_cb_ref = d.t_cb;
    m->temp_ib_ref = d.t_ib;
    // At 100 MHz this gives about 1498.96.
    const float U = (float)(1.49896224e11 / (double)d.freq);
    const bool ok = table ? table_path(mt, slot, d) : ref_path(mt, slot, d, U);
    // The payload is freed whether or not the path succeeded, so the next slot's load supplies its
    // own.
    std::free(m->drnu_payload);
    m->drnu_payload = nullptr;
    m->drnu_payload_len = 0;
    if (!ok)
        return false;
    m->tbl_w[slot] = pv->work_w;
    m->tbl_h[slot] = pv->work_h;
    float box_len;
    // The bits of f13 are reinterpreted as a float without conversion.
    std::memcpy(&box_len, &d.f13, sizeof box_len);
    VZ_LOG_AS(mt.fn, LOG_LEVEL_DEBUG, "DBG",
              "[%s]Calib data loaded [freq=%.1f, %s]: box_len: %.1f cm, temp: cb=%d, ib=%d, "
              "scale_um/offset_mm = %d/%d\n",
              d.freq / 1e6, "DRNU_LUT", (double)box_len, m->temp_cb_ref, m->temp_ib_ref,
              (int)m->scale_um[0], m->offset_mm[0]);
    return true;
}

int mount(vezor_drv_t *row, bool pair, bool single, const char *fn)
{
    imx_priv_t *pv = row ? (imx_priv_t *)row->priv : nullptr;
    if (!pv || !pv->calc_model)
        return -1;
    // Zeroed, so hdr starts empty before the first load.
    Mount *mt = (Mount *)vz_xcalloc(1, sizeof(Mount), fn, -3);
    mt->row = row;
    mt->pv = pv;
    mt->m = pv->calc_model;
    mt->fn = fn;
    mt->single = single;
    // The temperature model is reset to its defaults before any slot loads.
    imx_calc_temp_model_default(row);
    VZ_LOG_AS(fn, LOG_LEVEL_TRACE, "TRC", "[%s]Mount\n");
    bool ok = mount_slot(*mt, 0);
    // Slot 1 is tried only after slot 0 mounted.
    if (ok && pair)
        ok = mount_slot(*mt, 1);
    std::free(mt);
    if (ok) {
        pv->calib_mounted = 1;
        return 1;
    }
    // On failure, both slots get scale 1000 and offset 0 after unmounting, and -1 is returned;
    // success returns 1.
    imx_calc_unmount_calib(row);
    imx_calc_model_t *m = pv->calc_model;
    m->scale_um[0] = m->scale_um[1] = 1000;
    m->offset_mm[0] = m->offset_mm[1] = 0;
    VZ_LOG_AS(fn, LOG_LEVEL_DEBUG, "DBG",
              single ? "[%s]No calib data : freq=%d. Use default scale_um/offset_mm = %d/%d\n"
                     : "[%s]No calib data: freq=%d. Use default scale_um/offset_mm = %d/%d\n",
              (int)pv->freq0, 1000, 0);
    return -1;
}

} // namespace

extern "C" {

int imx_calc_mount_calib(vezor_drv_t *row)
{
    // Single mount: slot 0 only, with scale clamping, h_reverse mirroring and rejection of zero
    // sizes.
    return mount(row, false, true, "imx_calc_mount_calib");
}

int imx_calc_mount_calib_ex(vezor_drv_t *row, uint8_t pair)
{
    // Mounts slot 1 as well when pair is nonzero; no scale clamping or mirroring, and zero sizes
    // default to 640x480.
    return mount(row, pair != 0, false, "imx_calc_mount_calib_ex");
}

} // extern "C"
