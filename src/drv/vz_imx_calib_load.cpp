// The IMX570 calibration model and its loader: defaults, unmount, the match
// test, the phase unwrapping of the fits, and the walk over a calibration
// parameter file that takes the DRNU block of one frequency, the temperature
// blocks and the lens block into the model.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calib/vz_math.h"
#include "calib/vz_param_check.h"
#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_imx.h"

namespace {

// Lines of the walk carry the loader's name.
constexpr const char *k_ld = "_cal_load_calib_data";
// Each of these macros logs under k_ld rather than the caller's name, so every line of the walk
// carries the loader's name whichever frequency is wanted; the ## form lets a format with no
// arguments compile.
#define LD_LOG(level, tag, fmt, ...) VZ_LOG_AS(k_ld, level, tag, fmt, ##__VA_ARGS__)
#define LD_LOGT(fmt, ...) LD_LOG(LOG_LEVEL_TRACE, "TRC", fmt, ##__VA_ARGS__)
#define LD_LOGN1(fmt, ...) LD_LOG(LOG_LEVEL_NOTICE1, "DBG", fmt, ##__VA_ARGS__)
#define LD_LOGW(fmt, ...) LD_LOG(LOG_LEVEL_WARN, "WRN", fmt, ##__VA_ARGS__)
#define LD_LOGE(fmt, ...) LD_LOG(LOG_LEVEL_ERROR, "ERR", fmt, ##__VA_ARGS__)

// Temperature coefficients in phase units (32768 a full range) per degree:
// the sensor-board and illumination-board slopes beyond this take the
// default model; any coefficient beyond a whole range per unit is no
// calibration at all and its block is dropped.
constexpr float k_coef_plausible = 500.0f;
// Any coefficient beyond this drops its whole block in temp_block, whereas k_coef_plausible only
// makes store_temp_coef swap in the default slopes.
constexpr float k_coef_max = 32768.0f;

// A zero length succeeds without touching the stream, so an empty payload or data block never
// counts as a short read.
bool read_exact(FILE *fp, void *dst, uint64_t n)
{
    return n == 0 || std::fread(dst, 1, (size_t)n, fp) == (size_t)n;
}

// State the block handlers share over one pass of the file; each handler reads from pf->fp, which
// the walk has already placed at its block's start.
struct Walk {
    vezor_drv_t *row;
    imx_priv_t *priv;
    imx_calc_model_t *m;
    vezor_param_file_t *pf;
    uint32_t freq;      // wanted frequency, 0: the first DRNU block
    bool list;          // fill the calibrated frequency list
    // Counts every DRNU block with a usable frequency, wanted or not, and so is also the index of
    // the next entry of the frequency list.
    uint32_t n_drnu;    // DRNU blocks seen
    // Set only once a wanted DRNU payload has been read whole; it is what the loader returns.
    bool loaded;
};

// 0 next block, -1 end the walk.
int drnu_block(Walk &w, uint32_t b, uint8_t type, uint64_t blk_size)
{
    const vezor_param_t &fh = w.pf->hdr;
    FILE *fp = w.pf->fp;
    // Container version VZP1 with data version 142 or later carries the extended description; in
    // VZP1 files it starts at offset 5, in older ones at offset 1 (see the memcpy below).
    size_t hdr_len = VZ_PARAM_DRNU_DESC_OLD;
    if (fh.ver >= VZ_PARAM_VER_VZP1 && fh.data_ver >= 142)
        hdr_len = VZ_PARAM_DRNU_DESC_EXT;
    uint8_t hdr[VZ_PARAM_DRNU_DESC_EXT];
    // A block shorter than its own header ends the whole walk, not just this block.
    if (blk_size < hdr_len) {
        LD_LOGE("[%s]parse type1 calib blk failed: %s\n", w.pf->fname);
        return -1;
    }
    if (!read_exact(fp, hdr, hdr_len)) {
        LD_LOGE("[%s]read t1/3 hdr failed: %s\n", w.pf->fname);
        return -1;
    }
    // Cannot underflow because of the size check above; what remains after the header is the
    // reference records.
    const uint64_t payload = blk_size - hdr_len;
    calib_drnu_desc_t d;
    std::memcpy(&d, hdr + (fh.ver >= VZ_PARAM_VER_VZP1 ? 5 : 1), sizeof d);
    // Data version 141 and earlier carries no fps or flags, so fixed values stand in; flag3 set to
    // 0 makes the fit use the border-inset box and axial references.
    if (fh.data_ver <= 141) {
        d.fps = 10;
        d.flag1 = 2;
        d.flag2 = 0;
        d.flag3 = 0;
    }
    if (imx_unamb_range_mm(d.freq) == 0) {
        // A range of c / 0, or one beyond 32 bits (below 35 Hz): the driver
        // can neither select nor decode at this frequency.
        LD_LOGE("[%s] BLK#%u [t=%u]: wrong freq %u in drnu blk: skipped\n", b, (unsigned)type,
                d.freq);
        return 0;
    }
    // The list is filled only on a load that asked for it; blocks past IMX_CALIB_FREQ_MAX are
    // still counted but not listed.
    if (w.list && w.n_drnu < IMX_CALIB_FREQ_MAX)
        w.priv->calib_freqs[w.n_drnu] = d.freq;
    w.n_drnu++;
    // With freq 0 only the first usable DRNU block is taken; otherwise each block of the matching
    // frequency is, and each replaces the previous payload below, so the last match in the file
    // wins.
    const bool wanted = w.freq == 0 ? w.n_drnu == 1 : w.freq == d.freq;
    if (!wanted)
        return 0;
    imx_calc_model_t *m = w.m;
    std::free(m->drnu_payload); // an earlier block of the same frequency
    m->drnu_payload = nullptr;
    m->drnu_payload_len = 0;
    // The block table of the verified file says the payload is there; the
    // mount checks it against the counts of the description.
    m->drnu_is_table = type == VZ_PARAM_BLK_DRNU_TBL;
    m->drnu_desc = d;
    // At least one byte is asked for so a zero-length payload still gets a buffer of its own.
    uint8_t *p = (uint8_t *)vz_xmalloc(payload ? (size_t)payload : 1, k_ld, -3);
    if (!read_exact(fp, p, payload)) {
        std::free(p);
        // On a short read the description is cleared too, so the model never holds a description
        // without its payload.
        std::memset(&m->drnu_desc, 0, sizeof m->drnu_desc);
        LD_LOGE("[%s]read drnu.payload failed: %s\n", w.pf->fname);
        return -1;
    }
    m->drnu_payload = p;
    m->drnu_payload_len = payload;
    LD_LOGN1("[%s] BLK#%u [t=%u]: f=%.1f MHz, t_cal=%.1f/%.1f, fps=%u, nref=%u, intg=%u\n", b,
             (unsigned)type, d.freq / 1e6, d.t_cb / 10.0, d.t_ib / 10.0, (unsigned)d.fps,
             (unsigned)(uint8_t)d.nref, d.intg);
    w.loaded = true;
    return 0;
}

// Phase against the sensor-board and the illumination-board temperatures;
// coefficients per degree (the samples are in tenths).
void fit_temp_samples(uint32_t n, const uint8_t *data, float *c)
{
    // cnt keeps the allocations non-zero when n is 0; the loops then do nothing and each fit is
    // handed zero samples.
    const size_t cnt = n ? n : 1;
    float *x = (float *)vz_xmalloc(sizeof(float) * 3 * cnt, k_ld, -3);
    int32_t *out_idx = (int32_t *)vz_xmalloc(sizeof(int32_t) * cnt, k_ld, -3);
    // x holds three columns of n entries back to back: sensor-board temperature,
    // illumination-board temperature, phase; the single fits pass one column, the joint fit passes
    // x from its start so its two regressors are tcb and tib.
    float *tcb = x, *tib = x + n, *ph = x + 2 * (size_t)n;
    for (uint32_t s = 0; s < n; s++) {
        // Each 12-byte sample holds two u16 at 0 and 2 (logged as intg and fps), the two s16
        // temperatures in tenths of a degree at 4 and 6, and the u32 phase at 8.
        const uint8_t *p = data + (size_t)s * 12;
        tcb[s] = (float)vz_rd_s16le(p + 4);
        tib[s] = (float)vz_rd_s16le(p + 6);
        const uint32_t raw = vz_rd_u32le(p + 8);
        // The phase is built from its high and low halves: raw 0x00012345 gives 1 * 65536 + 9029 =
        // 74565.
        ph[s] = (float)(raw >> 16) * 65536.0f + (float)(raw & 0xFFFF);
        LD_LOGT("[%s] tcb,tib,phase,fps,intg=%f,%f,%f,%d,%d\n", (double)tcb[s], (double)tib[s],
                (double)ph[s], (int)vz_rd_u16le(p + 2), (int)vz_rd_u16le(p));
    }
    // Fits phase against k - 1 of the columns from x0; the slopes per degree.
    auto fit = [&](const float *x0, int32_t k, float *co, int32_t *n_out) {
        float r = 0;
        *n_out = (int32_t)n;
        vz_math_multiple_linear_fit_outlier_remove_f32(x0, ph, nullptr, (int32_t)n, co, k, &r,
                                                       out_idx, n_out, 0.03f, 10, 0.999f);
        return r;
    };
    float c2[2] = {}, c3[3] = {};
    int32_t k = 0;
    float r = fit(tcb, 2, c2, &k);
    // The slope is phase per tenth of a degree, so the factor 10 gives per degree: 4.2 per tenth
    // becomes 42 per degree.
    c[0] = 10.0f * c2[1];
    LD_LOGN1("[%s] * Tcb coef calc [n=%u]: r=%.3f, coef=%.3f, n_outlier=%d\n", n, (double)r,
             (double)c[0], k);
    r = fit(tib, 2, c2, &k);
    c[1] = 10.0f * c2[1];
    LD_LOGN1("[%s] * Tib coef calc [n=%u]: r=%.3f, coef=%.3f, n_outlier=%d\n", n, (double)r,
             (double)c[1], k);
    // c[2] and c[3] are the joint fit's two slopes, kept apart from the single-board slopes in
    // c[0] and c[1]; entries from c[4] on stay as the caller zeroed them.
    r = fit(x, 3, c3, &k);
    c[2] = 10.0f * c3[1];
    c[3] = 10.0f * c3[2];
    LD_LOGN1("[%s] * Tib+cb coef calc [n=%u]: r=%.3f, coef=%.3f, %.3f, n_outlier=%d\n", n,
             (double)r, (double)c[2], (double)c[3], k);
    std::free(x);
    std::free(out_idx);
}

void store_temp_coef(Walk &w, const calib_temp_desc_t &td, float *c)
{
    imx_calc_model_t *m = w.m;
    imx_priv_t *pv = w.priv;
    bool revert = false;
    // Implausible either way: a large negative slope is no more a
    // calibration than a large positive one.
    if (!(std::fabs(c[0]) <= k_coef_plausible) || !(std::fabs(c[1]) <= k_coef_plausible)) {
        LD_LOGW("[%s] * temp coef may invalid : [0]=%f, [1]=%f. use default.\n", (double)c[0],
                (double)c[1]);
        c[0] = c[1] = c[2] = 50.0f;
        c[3] = c[4] = c[5] = 0.0f;
        revert = true;
    }
    // Any zero among c[2], c[3] and c[4] also drops to the sensor-board-only model: c[2] copies
    // c[0], c[3] to c[5] are zeroed, and c[1] is kept.
    if (revert || c[2] == 0.0f || c[3] == 0.0f || c[4] == 0.0f) {
        LD_LOGN1("[%s] * Tceof revert to CB only model\n");
        c[2] = c[0];
        c[3] = c[4] = c[5] = 0.0f;
    }
    // Converts phase units to mm at td.freq, 32768 being a full range: c = 50 with u = 2000 gives
    // 50 * 2000 / 32768, about 3.05 mm per degree.
    const float u = (float)(149896224000.0 / (double)td.freq);
    // td.cnt capped at IMX_TEMP_COEF_NUM; entries of a slot past n are not written and keep their
    // earlier values.
    const uint32_t n = td.cnt < IMX_TEMP_COEF_NUM ? td.cnt : IMX_TEMP_COEF_NUM;
    float s[IMX_TEMP_COEF_NUM];
    for (uint32_t k = 0; k < n; k++)
        s[k] = (c[k] * u) * (1.0f / 32768.0f);
    auto fill = [&](int slot) {
        std::memcpy(m->temp_coef[slot], s, sizeof(float) * n);
        m->temp_desc[slot] = td;
    };
    float *t0 = m->temp_coef[0], *t1 = m->temp_coef[1];
    // Without frequency mode both slots take the block; with it, slot 0 takes freq0 (or any
    // frequency while freq0 is 0), slot 1 takes freq1, and other frequencies are ignored.
    if (!pv->temp_coef_freq_mode) {
        fill(0);
        fill(1);
        LD_LOGN1("[%s] * Tceof-freq indep: [%.1f,%.1f,%.1f,%.1f] [%.1f,%.1f,%.1f,%.1f] mm/deg\n",
                 (double)t0[0], (double)t0[1], (double)t0[2], (double)t0[3], (double)t0[4],
                 (double)t0[5], (double)t0[6], (double)t0[7]);
        // These flags are the ones imx_calc_temp_model_default sets to 1; loading coefficients
        // clears them.
        pv->temp_model_flags[1] = 0;
        pv->temp_model_flags[2] = 0;
    } else if (td.freq == pv->freq0 || pv->freq0 == 0) {
        fill(0);
        LD_LOGN1("[%s]   * freq dependent: f0: f=%.1f, [%.1f,%.1f,%.1f,%.1f] "
                 "[%.1f,%.1f,%.1f,%.1f] mm/deg\n",
                 td.freq / 1e6, (double)t0[0], (double)t0[1], (double)t0[2], (double)t0[3],
                 (double)t0[4], (double)t0[5], (double)t0[6], (double)t0[7]);
        pv->temp_model_flags[1] = 0;
    } else if (td.freq == pv->freq1) {
        fill(1);
        LD_LOGN1("[%s]   * freq dependent: f1: f=%.1f, [%.1f,%.1f,%.1f,%.1f] "
                 "[%.1f,%.1f,%.1f,%.1f] mm/deg\n",
                 td.freq / 1e6, (double)t1[0], (double)t1[1], (double)t1[2], (double)t1[3],
                 (double)t1[4], (double)t1[5], (double)t1[6], (double)t1[7]);
    } else {
        LD_LOGN1("[%s]   * freq dependent: skip f=%.1f MHz\n", td.freq / 1e6);
    }
}

int temp_block(Walk &w, uint32_t b, uint8_t type, uint64_t blk_size)
{
    FILE *fp = w.pf->fp;
    uint8_t hdr[VZ_PARAM_TEMP_HDR_SIZE];
    // A block shorter than its fixed header, or with data of the wrong length, ends the whole
    // walk.
    if (blk_size < sizeof hdr) {
        LD_LOGE("[%s]parse temp calib blk failed: %s\n", w.pf->fname);
        return -1;
    }
    if (!read_exact(fp, hdr, sizeof hdr)) {
        LD_LOGE("[%s]read temp calib blk failed: %s\n", w.pf->fname);
        return -1;
    }
    calib_temp_desc_t td;
    std::memcpy(&td, hdr + 5, sizeof td);
    // Sample blocks hold 12-byte records and coefficient blocks 4-byte floats, and the data must
    // be exactly cnt of them: 30 samples need 360 bytes after the header.
    const uint64_t rec = type == VZ_PARAM_BLK_TEMP_SAMPLE ? 12 : 4;
    const uint64_t len = blk_size - sizeof hdr;
    if (len != rec * td.cnt) {
        LD_LOGE("[%s]read temp calib blk data failed: %s\n", w.pf->fname);
        return -1;
    }
    uint8_t *data = (uint8_t *)vz_xmalloc(len ? (size_t)len : 1, k_ld, -3);
    if (!read_exact(fp, data, len)) {
        std::free(data);
        LD_LOGE("[%s]read temp calib blk failed: %s\n", w.pf->fname);
        return -1;
    }
    // Zeroed so entries past the block's count, or past what the sample fit writes, read as 0 in
    // the checks and in store_temp_coef.
    float c[IMX_TEMP_COEF_NUM] = {};
    bool use = true;
    if (type == VZ_PARAM_BLK_TEMP_COEF) {
        // Fewer than four coefficients only skips this block; the walk goes on.
        if (td.cnt < 4) {
            LD_LOGE("[%s] BLK#%u [t=%u]: temp result coef cnt wrong: %d\n", b, (unsigned)type,
                    (int)td.cnt);
            use = false;
        } else {
            const uint32_t n = td.cnt < IMX_TEMP_COEF_NUM ? td.cnt : IMX_TEMP_COEF_NUM;
            for (uint32_t k = 0; k < n; k++)
                c[k] = vz_rd_f32le(data + 4 * k);
            LD_LOGN1("[%s] BLK#%u [t=%u]: f=%.1f Mhz, fps=%u, intg=%u, Temp coef: [%.3f, %.3f, "
                     "%.3f, %.3f, %.3f, %.3f][%.3f,%.3f,%.3f,%.3f]\n",
                     b, (unsigned)type, td.freq / 1e6, (unsigned)td.fps, (unsigned)td.intg,
                     (double)c[0], (double)c[1], (double)c[2], (double)c[3], (double)c[4],
                     (double)c[5], (double)c[6], (double)c[7], (double)c[8], (double)c[9]);
        }
    } else {
        LD_LOGN1("[%s] BLK#%u [t=%u]: Tvec=%u, f=%.1f Mhz, fps=%u, intg=%u, tenv=%.1f, "
                 "ROI=(%d,%d,%d,%d)\n",
                 b, (unsigned)type, (unsigned)td.cnt, td.freq / 1e6, (unsigned)td.fps,
                 (unsigned)td.intg, td.tenv / 10.0, td.roi[2], td.roi[3], td.roi[0], td.roi[1]);
        fit_temp_samples(td.cnt, data, c);
    }
    std::free(data);
    // A zero frequency would make the range in store_temp_coef a division by zero, so such a block
    // is dropped.
    if (use && td.freq == 0) {
        LD_LOGE("[%s] BLK#%u [t=%u]: temp coef of freq 0: skipped\n", b, (unsigned)type);
        use = false;
    }
    // A single non-finite or out-of-bounds coefficient drops the whole block; the loop stops at
    // the first.
    for (int k = 0; use && k < IMX_TEMP_COEF_NUM; k++) {
        if (!std::isfinite(c[k])) {
            // Too few or degenerate samples, or a broken coefficient block.
            LD_LOGE("[%s] BLK#%u [t=%u]: temp coef %d not finite: skipped\n", b, (unsigned)type,
                    k);
            use = false;
        } else if (std::fabs(c[k]) > k_coef_max) {
            LD_LOGE("[%s] BLK#%u [t=%u]: temp coef %d = %g beyond +-%g: skipped\n", b,
                    (unsigned)type, k, (double)c[k], (double)k_coef_max);
            use = false;
        }
    }
    if (use)
        store_temp_coef(w, td, c);
    // Once its data has been read, a temperature block never ends the walk, whether used or
    // skipped.
    return 0;
}

void lens_block(Walk &w, uint32_t b, uint8_t type)
{
    imx_priv_t *pv = w.priv;
    // Once a lens model is held, every later lens block, in this file or a later load, is skipped.
    if (pv->lens_model) {
        LD_LOGN1("[%s] BLK#%u [t=%u]: len binary already loaded: skip ...\n", b, (unsigned)type);
        return;
    }
    vezor_param_len_bin_t *lm = vezor_param_len_load_bin_fp(w.pf->fp);
    pv->lens_model = lm;
    // Marked loaded even when the load returned null, and the null model is kept.
    pv->lens_file_loaded = 1;
    if (!lm)
        return;
    LD_LOGN1("[%s] BLK#%u [t=%u]: lens binary loaded: cx/cy/fx/fy=%.3f/%.3f/%.3f/%.3f, img=%u x "
             "%u, n_dcoef=%d, n_grad=%d, n_reflect=%d\n",
             b, (unsigned)type, (double)lm->cx, (double)lm->cy, (double)lm->fx, (double)lm->fy,
             lm->img_w, lm->img_h, (int)lm->n_dcoef, (int)lm->n_grad, (int)lm->n_reflect);
    float *g = vz_param_len_bin_plane(lm); // null when the array is shorter than the image
    // Mirroring applies only when this load set h_reverse and the gradient plane covers the image.
    if (!pv->h_reverse || !g)
        return;
    const uint32_t iw = lm->img_w;
    // Each row is reversed through the line buffer and copied back: a row [a, b, c] becomes [c, b,
    // a].
    float *line = (float *)vz_xmalloc(sizeof(float) * (iw ? iw : 1), k_ld, 3);
    for (uint32_t y = 0; y < lm->img_h; y++) {
        float *r = g + (size_t)y * iw;
        for (uint32_t x = 0; x < iw; x++)
            line[x] = r[iw - 1 - x];
        std::memcpy(r, line, sizeof(float) * iw);
    }
    std::free(line);
    LD_LOGN1("[%s]    * h-reverse len gradient\n");
}

} // namespace

extern "C" {

bool imx_calc_model_alloc(vezor_drv_t *row)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv)
        return false;
    // A fresh model is all zero but for these defaults; the fit stores scale in thousandths, so
    // 1000 is a slope of 1.
    imx_calc_model_t *m = (imx_calc_model_t *)std::calloc(1, sizeof *m);
    if (!m)
        return false;
    m->scale_um[0] = m->scale_um[1] = 1000;
    m->temp_desc[0].intg = 500;
    pv->calc_model = m;
    return true;
}

// Frees the DRNU payload and both tables and clears the description; the model, its temperature
// coefficients and the lens state remain. Returns 0 even with no model.
int imx_calc_unmount_calib(vezor_drv_t *row)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv || !pv->calc_model)
        return 0;
    imx_calc_model_t *m = pv->calc_model;
    std::free(m->drnu_payload);
    m->drnu_payload = nullptr;
    m->drnu_payload_len = 0;
    for (int s = 0; s < 2; s++) {
        std::free(m->drnu_tbl[s]);
        m->drnu_tbl[s] = nullptr;
        m->tbl_w[s] = m->tbl_h[s] = 0;
    }
    if (pv->calib_mounted) {
        pv->calib_mounted = 0;
        VZ_LOGD("[%s]Calib data unload [freq=%d]\n", (int)m->drnu_desc.freq);
    }
    std::memset(&m->drnu_desc, 0, sizeof m->drnu_desc);
    return 0;
}

void imx_calc_model_free(vezor_drv_t *row)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv || !pv->calc_model)
        return;
    // Unmounting first releases the buffers the model owns before the model itself.
    imx_calc_unmount_calib(row);
    std::free(pv->calc_model);
    pv->calc_model = nullptr;
}

// With one frequency (freq1 0) table 0 must exist and the loaded frequency be freq0; with two,
// both tables must exist and the loaded frequency be either one.
bool imx_calc_calib_match(vezor_drv_t *row)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv || !pv->calc_model)
        return false;
    const imx_calc_model_t *m = pv->calc_model;
    const uint32_t f = m->drnu_desc.freq;
    if (pv->freq1 == 0)
        return m->drnu_tbl[0] && f == pv->freq0;
    return m->drnu_tbl[0] && m->drnu_tbl[1] && (f == pv->freq0 || f == pv->freq1);
}

void imx_calc_temp_model_default(vezor_drv_t *row)
{
    imx_priv_t *pv = imx_priv(row);
    if (!pv || !pv->calc_model)
        return;
    imx_calc_model_t *m = pv->calc_model;
    static const float k_def[10] = {3.1f, 0.0f, 2.5f, 0.6f, 0.2f, 0.0f, -4.064f, 47.397f, -6.596f,
                                    0.334f};
    // All three flags are raised and the ten defaults go to slot 0, then slot 0's descriptor and
    // coefficients are copied whole to slot 1.
    pv->temp_model_flags[0] = pv->temp_model_flags[1] = pv->temp_model_flags[2] = 1;
    m->temp_desc[0].intg = 500;
    std::memcpy(m->temp_coef[0], k_def, sizeof k_def);
    m->temp_desc[1] = m->temp_desc[0];
    std::memcpy(m->temp_coef[1], m->temp_coef[0], sizeof m->temp_coef[0]);
}

// The first two samples set the direction; each later sample that breaks it shifts itself and all
// after it by a full range, so breaks accumulate: rising 30000, 31000, 500, 1500 becomes 30000,
// 31000, 33268, 34268.
void imx_calc_phase_unwrap(float *v, int32_t n)
{
    if (!v || n < 3 || v[0] == v[1])
        return;
    const bool rising = v[1] > v[0];
    for (int32_t i = 2; i < n; i++) {
        const bool same = rising ? v[i] > v[i - 1] : v[i] < v[i - 1];
        if (same)
            continue;
        const float add = rising ? 32768.0f : -32768.0f;
        for (int32_t j = i; j < n; j++)
            v[j] += add;
    }
}

bool _cal_load_calib_data(vezor_drv_t *row, uint32_t freq, vezor_param_t *hdr)
{
    imx_priv_t *pv = imx_priv(row);
    // Nothing is read unless the calibration file has been marked valid.
    if (!pv || !pv->calc_model || !hdr || !pv->calib_file_valid)
        return false;
    imx_calc_model_t *m = pv->calc_model;
    // The same frequency already held returns true without reopening the file, and *hdr is then
    // left as it was.
    if (m->drnu_payload) {
        if (m->drnu_desc.freq == freq) {
            VZ_LOGT("[%s]Calib data already loaded: freq=%u\n", freq);
            return true;
        }
        std::free(m->drnu_payload);
    }
    m->drnu_payload = nullptr;
    m->drnu_payload_len = 0;
    std::memset(&m->drnu_desc, 0, sizeof m->drnu_desc);

    // The verified reader: header and block checksums, and a block table
    // whose every entry lies inside the file.
    vezor_param_file_t *pf = (vezor_param_file_t *)vz_xcalloc(1, sizeof *pf, __func__, -3);
    // param_name may fill its array with no terminator, so it is copied into a buffer one byte
    // longer and terminated.
    char name[sizeof pv->param_name + 1];
    std::memcpy(name, pv->param_name, sizeof pv->param_name);
    name[sizeof pv->param_name] = '\0';
    if (!vezor_param_open_file(pf, name)) {
        VZ_LOGE("[%s]open calib bin failed: %s\n", name);
        std::free(pf);
        return false;
    }
    *hdr = pf->hdr;
    const vezor_param_t &h = pf->hdr;
    VZ_LOGN1("[%s]Calib Data [%u blks, sz=%u]: v=%d/%d, ts=%u, cx/cy/fx/fy=%f/%f/%f/%f\n",
             h.blk_cnt, h.blk_size, (int)h.ver, (int)h.data_ver, h.ts, h.cx, h.cy, h.fx, h.fy);

    // Calibration data of these devices is stored mirrored when it was
    // written before data version 220 and is read by firmware 220 or later.
    pv->h_reverse = 0;
    if (row->dev && imx_is_imx570(row->dev) && row->dev->version.ver.sw_ver > 219 &&
        h.data_ver < 220) {
        VZ_LOGD("[%s] * IMX570 Brevola h-reverse...\n");
        pv->h_reverse = 1;
    }

    // The frequency list is filled only while no count is held, so only the first walk that
    // finishes sets it.
    Walk w{row, pv, m, pf, freq, pv->calib_freq_cnt == 0, 0, false};
    int rc = 0;
    for (uint32_t b = 0; b < h.blk_cnt && rc == 0; b++) {
        const uint8_t type = pf->blk[b].type;
        // Each block is sought from blk_ofs, so a handler that reads only part of its block, or a
        // type that is skipped, cannot misplace the next one.
        const uint32_t size = pf->blk[b].size; // the whole block, its header included
        if (fseeko(pf->fp, (off_t)pf->blk_ofs[b], SEEK_SET) != 0) {
            VZ_LOGE("[%s]seek back header failed: %s\n", name);
            rc = -1;
            break;
        }
        switch (type) {
        case VZ_PARAM_BLK_DRNU_REF:
        case VZ_PARAM_BLK_DRNU_TBL:
            rc = drnu_block(w, b, type, size);
            break;
        case VZ_PARAM_BLK_TEMP_SAMPLE:
        case VZ_PARAM_BLK_TEMP_COEF:
            rc = temp_block(w, b, type, size);
            break;
        case VZ_PARAM_BLK_LENS:
            lens_block(w, b, type);
            break;
        default:
            break;
        }
        if (rc == 0)
            VZ_LOGT("[%s] -> Calib BLK#%u [t: %u, sz: %u]\n", b, (unsigned)type,
                    size - VZ_PARAM_BLK_HDR_SIZE);
    }
    vezor_param_close(pf);
    std::free(pf);
    // Any handler returning -1, or a failed seek, fails the load; the count is then left unset and
    // the next load fills the list again.
    if (rc != 0)
        return false;
    if (pv->calib_freq_cnt == 0)
        pv->calib_freq_cnt = (uint8_t)(w.n_drnu < IMX_CALIB_FREQ_MAX ? w.n_drnu : IMX_CALIB_FREQ_MAX);
    // False when no DRNU block of the wanted frequency exists, even though the temperature and
    // lens blocks of the file have still been taken.
    return w.loaded;
}

} // extern "C"
