// Loading the EPC calibration of one modulation frequency from a parameter
// file: the DRNU block (a finished table, or reference captures to fit),
// the temperature coefficients and the binary lens model.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "calib/vz_calib_epc.h"
#include "calib/vz_math.h"
#include "calib/vz_param_check.h"

namespace {

constexpr size_t kRdescSize = sizeof(calib_drnu_rdesc_t);
// Largest temperature coefficient taken: a whole period (32768 phase units)
// per degree, or per 10 frames/s. No sensor drifts by its unambiguous
// range for one degree; beyond that the correction only overflows.
constexpr float kTempCoefBound = 32768.0f;

// State shared by the block handlers of one calib_load call. want starts as the requested
// frequency and is pinned to the first DRNU frequency loaded, so later DRNU blocks of other
// frequencies are skipped. found turns true only after a DRNU block has been taken in full.
struct LoadCtx {
    vezor_param_file_t pf;
    const char *fname;
    uint32_t want;    // wanted frequency, 0: any
    bool found;       // a DRNU block was selected
    calib_drnu_result_t *res;
};

// The n == 0 case returns true without calling fread. Otherwise the result is true only when all n
// bytes arrive; a short read or a read error both give false.
bool read_exact(FILE *fp, void *dst, uint64_t n)
{
    return n == 0 || std::fread(dst, 1, (size_t)n, fp) == (size_t)n;
}

// The 37 description bytes sit at offset 5 of a current block and at 1 of
// an old one; the defaults make up for fields old data does not carry.
void take_desc(const uint8_t *hdr, bool old_layout, uint8_t data_ver, calib_drnu_desc_t *d)
{
    // The description is copied raw, so the defaults below overwrite whatever bytes the file holds
    // in those fields.
    std::memcpy(d, hdr + (old_layout ? 1 : 5), sizeof *d);
    if (data_ver <= 141) {
        d->fps = 10;
        d->flag1 = 2;
        d->flag2 = 0;
        d->flag3 = 0;
    }
    // Zero sizes or a zero scale fall back to 320 x 240 with scale 30000. This happens before
    // dims_ok and the payload checks, so those checks see the defaulted values.
    if (d->w == 0)
        d->w = 320;
    if (d->h == 0)
        d->h = 240;
    if (d->scale == 0)
        d->scale = 30000;
}

bool dims_ok(const calib_drnu_desc_t *d)
{
    return d->w <= CALIB_DRNU_MAX_DIM && d->h <= CALIB_DRNU_MAX_DIM;
}

// Payload bytes that the file really holds behind the header (old files'
// block sizes were never checked against the file).
bool payload_present(FILE *fp, uint64_t payload)
{
    // This compares against the bytes left from the current position. It is only meaningful once
    // the block header has been read, as both DRNU handlers do, so that the file sits at the
    // payload start.
    return payload <= vz_param_bytes_left(fp);
}

// A table block's payload is a calib_drnu_rdesc_t followed by the table; the fit check allows 8
// bytes per pixel after the rdesc. Nothing in res changes until the sizes, the rdesc read and the
// finite wiggle values have all passed.
int drnu_table_block(LoadCtx &c, int i, const calib_drnu_desc_t &d, uint64_t payload)
{
    calib_drnu_result_t *res = c.res;
    if (!dims_ok(&d) || !vz_param_payload_fits(payload, kRdescSize, 1, d.w, d.h, 8, 0, 0) ||
        !payload_present(c.pf.fp, payload)) {
        VZ_LOGE("[%s]blk#%d: DRNU table of %u x %u does not fit its %llu bytes\n", i, d.w, d.h,
                (unsigned long long)payload);
        return -1;
    }
    calib_drnu_rdesc_t rd;
    if (!read_exact(c.pf.fp, &rd, sizeof rd)) {
        VZ_LOGE("[%s]read blk#%d data failed: %s\n", i, c.fname);
        return -1;
    }
    // The wiggle model enters every distance: a value that is not a number
    // would turn all of them into 0.
    if (!std::isfinite(rd.wig_amp) || !std::isfinite(rd.wig_omega) ||
        !std::isfinite(rd.wig_pha) || !std::isfinite(rd.wig_ofs)) {
        VZ_LOGE("[%s]blk#%d: wiggle model not finite: %f/%f/%f/%f\n", i, (double)rd.wig_amp,
                (double)rd.wig_omega, (double)rd.wig_pha, (double)rd.wig_ofs);
        return -1;
    }
    calib_drnu_result_free(res); // an earlier block of this frequency
    res->rdesc = rd;
    res->desc = d;
    // The table takes every payload byte after the rdesc, and they are read as they stand.
    const uint64_t n = payload - kRdescSize;
    res->tbl = (float *)std::malloc((size_t)n);
    if (!res->tbl) {
        VZ_LOGE("[%s]malloc failed\n");
        return -1;
    }
    if (!read_exact(c.pf.fp, res->tbl, n)) {
        VZ_LOGE("[%s]read blk#%d payload failed: %s\n", i, c.fname);
        return -1;
    }
    // The ROI is reset to the whole frame with roi_applied 0, so calib_drnu_result_apply_roi can
    // still cut the table later. For a 320 x 240 table, erow is 239 and ecol is 319.
    std::memset(&res->roi, 0, sizeof res->roi);
    res->roi.erow = (uint16_t)(d.h - 1);
    res->roi.ecol = (uint16_t)(d.w - 1);
    res->roi_applied = 0;
    return 0;
}

// With nref <= 0 the payload fit test is skipped here, and calib_drnu_result_calc refuses the
// block later. The SIZE_MAX test keeps the size_t casts of the payload exact.
int drnu_ref_block(LoadCtx &c, int i, const calib_drnu_desc_t &d, const uint8_t *hdr,
                   size_t hdr_len, uint64_t payload)
{
    const int n = d.nref;
    // Too few references, zero frequency or sizes are refused by the fit
    // with its own messages; here only what allocating the payload needs.
    if (!dims_ok(&d) ||
        (n > 0 && !vz_param_payload_fits(payload, 0, (uint64_t)n, d.w, d.h, 2, 20, 0)) ||
        !payload_present(c.pf.fp, payload) || payload > SIZE_MAX) {
        VZ_LOGE("[%s]blk#%d: %d references of %u x %u do not fit its %llu bytes\n", i, n, d.w,
                d.h, (unsigned long long)payload);
        return -1;
    }
    calib_blk_t blk;
    std::memset(&blk, 0, sizeof blk);
    blk.hdr = &c.pf.hdr;
    blk.desc = d;
    blk.conv = 0;
    // Only the extended header carries the four camera doubles at 49, 57, 65 and 73. With the
    // short header they stay 0 from the memset.
    if (hdr_len >= VZ_PARAM_DRNU_DESC_EXT) {
        blk.cx = vz_rd_f64le(hdr + 49);
        blk.cy = vz_rd_f64le(hdr + 57);
        blk.fx = vz_rd_f64le(hdr + 65);
        blk.fy = vz_rd_f64le(hdr + 73);
    }
    // malloc is asked for at least one byte, so a null result always means failure, even for an
    // empty payload.
    blk.data = (uint8_t *)std::malloc(payload ? (size_t)payload : 1);
    if (!blk.data) {
        VZ_LOGE("[%s]malloc failed\n");
        return -1;
    }
    blk.data_len = payload;
    if (!read_exact(c.pf.fp, blk.data, payload)) {
        VZ_LOGE("[%s]read blk#%d payload failed: %s\n", i, c.fname);
        calib_blk_data_free(&blk);
        return -1;
    }
    // The held table is dropped only after the payload has been read in full.
    // calib_drnu_result_calc then allocates the new table into the same record.
    calib_drnu_result_free(c.res); // an earlier block of this frequency
    const bool ok = calib_drnu_result_calc(&blk, c.res);
    calib_blk_data_free(&blk);
    return ok ? 0 : -1;
}

// The header length depends on two tests: files older than VZP1, or data_ver below 142, use the
// short description and everything else uses the extended one. blk_size is the whole block, header
// included.
int drnu_block(LoadCtx &c, int i, uint8_t type, uint64_t blk_size, uint32_t *freq_list,
               int32_t cap, int32_t *listed)
{
    const vezor_param_t &fh = c.pf.hdr;
    const bool old_layout = fh.ver < VZ_PARAM_VER_VZP1;
    const size_t hdr_len = (old_layout || fh.data_ver < 142) ? VZ_PARAM_DRNU_DESC_OLD
                                                              : VZ_PARAM_DRNU_DESC_EXT;
    uint8_t hdr[VZ_PARAM_DRNU_DESC_EXT];
    // A block shorter than its header would be read into the next one.
    if (blk_size < hdr_len || !read_exact(c.pf.fp, hdr, hdr_len)) {
        VZ_LOGE("[%s]read blk#%d t1/3 hdr failed: %s\n", i, c.fname);
        return -1;
    }
    const uint64_t payload = blk_size - hdr_len;
    calib_drnu_desc_t d;
    take_desc(hdr, old_layout, fh.data_ver, &d);
    // Every DRNU block's frequency is listed, up to cap, even blocks skipped below or refused for
    // a bad frequency. The list therefore shows what the file holds, not what was loaded.
    if (freq_list && *listed < cap)
        freq_list[(*listed)++] = d.freq;
    // Skipping is not an error: the loop goes on to the next block.
    if (c.want != 0 && c.want != d.freq)
        return 0;
    // The loaded frequency is the result: it must read as a positive int32.
    if (d.freq == 0 || d.freq > (uint32_t)INT32_MAX) {
        VZ_LOGE("[%s]wrong freq=%u in drnu blk \n", d.freq);
        return -1;
    }
    const int rc = type == VZ_PARAM_BLK_DRNU_TBL ? drnu_table_block(c, i, d, payload)
                                                 : drnu_ref_block(c, i, d, hdr, hdr_len, payload);
    if (rc < 0)
        return rc;
    VZ_LOGN1("[%s] BLK#%u [t=%u]: f=%.1f MHz, t_cal=%.1f/%.1f, fps=%u, nref=%u, intg=%u\n",
             (unsigned)i, (unsigned)type, d.freq / 1e6, d.t_cb / 10.0, d.t_ib / 10.0,
             (unsigned)d.fps, (unsigned)(uint8_t)d.nref, d.intg);
    // Pinning want makes later blocks of the same frequency replace this one, while other
    // frequencies are skipped. For example, with want 0 and blocks at 60, 100 and 60 MHz: the
    // first is loaded, the 100 MHz block is only listed, and the third replaces the first.
    c.want = d.freq;
    c.found = true;
    return 0;
}

// A lens block never fails the load. The earlier model is unloaded even when this load yields
// null, which leaves res->lens null.
void lens_block(LoadCtx &c, int i, uint8_t type)
{
    vezor_param_len_bin_t *m = vezor_param_len_load_bin_fp(c.pf.fp);
    vezor_param_len_unload(c.res->lens); // a later lens block replaces an earlier one
    c.res->lens = m;
    if (m)
        VZ_LOGN1("[%s] BLK#%u [t=%u]: lens binary loaded: cx/cy/fx/fy=%.3f/%.3f/%.3f/%.3f, img=%u "
                 "x %u, n_dcoef=%d, n_grad=%d, n_reflect=%d\n",
                 (unsigned)i, (unsigned)type, (double)m->cx, (double)m->cy, (double)m->fx,
                 (double)m->fy, m->img_w, m->img_h, (int)m->n_dcoef, (int)m->n_grad,
                 (int)m->n_reflect);
}

// The caller's array must hold at least ten floats, because entries 0..9 are printed.
void log_temp_coef(int i, uint8_t type, const calib_temp_desc_t &td, const float *co)
{
    VZ_LOGN1("[%s] BLK#%u [t=%u]: f=%.1f Mhz, fps=%u, intg=%u, Temp coef: [%.3f, %.3f, %.3f, "
             "%.3f, %.3f, %.3f][%.3f,%.3f,%.3f,%.3f]\n",
             (unsigned)i, (unsigned)type, td.freq / 1e6, (unsigned)td.fps, (unsigned)td.intg,
             (double)co[0], (double)co[1], (double)co[2], (double)co[3], (double)co[4],
             (double)co[5], (double)co[6], (double)co[7], (double)co[8], (double)co[9]);
}

// Four outlier-removing fits over the samples: phase against tcb, tib,
// both, and both with the frame rate. False when the buffers cannot be had.
bool fit_temp_samples(int i, uint8_t type, const calib_temp_desc_t &td, const uint8_t *data,
                      float *co)
{
    // x holds four columns, each n floats long: tcb, tib, fps, phase. Passing x with 3 or 4
    // coefficients therefore fits against the first two or three columns, which are tcb and tib,
    // then tcb, tib and fps.
    const int32_t n = td.cnt;
    float *x = (float *)std::malloc(sizeof(float) * 4 * (size_t)n);
    int32_t *out_idx = (int32_t *)std::malloc(sizeof(int32_t) * (size_t)n);
    if (!x || !out_idx) {
        std::free(x);
        std::free(out_idx);
        VZ_LOGE("[%s]malloc failed\n");
        return false;
    }
    float *tcb = x, *tib = x + n, *fps = x + 2 * n, *ph = x + 3 * n;
    for (int32_t s = 0; s < n; s++) {
        // Each sample is 12 little-endian bytes: integration u16, fps u16, tcb s16, tib s16, phase
        // u32. The integration value is only logged.
        const uint8_t *p = data + (size_t)s * 12;
        const uint16_t intg = vz_rd_u16le(p);
        fps[s] = (float)vz_rd_u16le(p + 2);
        tcb[s] = (float)vz_rd_s16le(p + 4);
        tib[s] = (float)vz_rd_s16le(p + 6);
        ph[s] = (float)vz_rd_u32le(p + 8);
        VZ_LOGT("[%s] tcb,tib,phase,fps,intg=%f,%f,%f,%d,%d\n", (double)tcb[s], (double)tib[s],
                (double)ph[s], (int)fps[s], (int)intg);
    }
    float c2[2], c3[3], c4[4], r = 0;
    int32_t cnt;
    // cnt goes in as the sample count and comes back as the outlier count that is logged, so it is
    // reset before every fit.
    cnt = n;
    vz_math_multiple_linear_fit_outlier_remove_f32(tcb, ph, nullptr, n, c2, 2, &r, out_idx, &cnt,
                                                   0.03f, 10, 0.999f);
    // Slopes are multiplied by 10. With temperatures in tenths, as the tenv log's division by 10
    // suggests, this gives phase units per degree.
    const float t_cb = 10.0f * c2[1];
    VZ_LOGN1("[%s] * Tcb coef calc [n=%u]: r=%.3f, coef=%.3f, n_outlier=%d\n", (unsigned)n,
             (double)r, (double)t_cb, cnt);
    cnt = n;
    vz_math_multiple_linear_fit_outlier_remove_f32(tib, ph, nullptr, n, c2, 2, &r, out_idx, &cnt,
                                                   0.03f, 10, 0.999f);
    const float t_ib = 10.0f * c2[1];
    VZ_LOGN1("[%s] * Tib coef calc [n=%u]: r=%.3f, coef=%.3f, n_outlier=%d\n", (unsigned)n,
             (double)r, (double)t_ib, cnt);
    cnt = n;
    vz_math_multiple_linear_fit_outlier_remove_f32(x, ph, nullptr, n, c3, 3, &r, out_idx, &cnt,
                                                   0.03f, 10, 0.999f);
    VZ_LOGN1("[%s] * Tib+cb coef calc [n=%u]: r=%.3f, coef=%.3f, %.3f, %.3f, n_outlier=%d\n",
             (unsigned)n, (double)r, (double)c3[0], (double)c3[1], (double)c3[2], cnt);
    cnt = n;
    vz_math_multiple_linear_fit_outlier_remove_f32(x, ph, nullptr, n, c4, 4, &r, out_idx, &cnt,
                                                   0.03f, 10, 0.999f);
    VZ_LOGN1("[%s] * Tib+cb+fps coef calc [n=%u]: r=%.3f, coef=%.3f, %.3f, %.3f, n_outlier=%d\n",
             (unsigned)n, (double)r, (double)(10.0f * c4[1]), (double)(10.0f * c4[2]),
             (double)(10.0f * c4[3]), cnt);
    // Only five entries are filled: the tcb-only slope, the tib-only slope and the three slopes of
    // the four-term fit. The three-term fit is only logged, and the rest stay zero.
    std::memset(co, 0, sizeof(float) * CALIB_TEMP_COEF_MAX);
    co[0] = t_cb;
    co[1] = t_ib;
    co[2] = 10.0f * c4[1];
    co[3] = 10.0f * c4[2];
    co[4] = 10.0f * c4[3];
    log_temp_coef(i, type, td, co);
    std::free(x);
    std::free(out_idx);
    return true;
}

// Implausible or missing (zero, non-finite) coefficients fall back to the
// sensor-board-only model.
void temp_plausible(float *co)
{
    // There are two rules. First, a non-finite co[0] or co[1], or either above 1000, resets
    // co[0..2] to 50 and co[3..5] to 0. Second, any zero or non-finite entry in co[2..4] reverts
    // to co[2] = co[0] with co[3..5] = 0. For example, {120, 80, 0, ...} becomes {120, 80, 120, 0,
    // 0, 0}. After the first rule fires the second always follows, because co[3] is then 0.
    bool revert = false;
    if (!(std::isfinite(co[0]) && std::isfinite(co[1])) || co[0] > 1000.0f || co[1] > 1000.0f) {
        VZ_LOGW("[%s] * temp coef may invalid : [0]=%f, [1]=%f. use default.\n", (double)co[0],
                (double)co[1]);
        co[0] = co[1] = co[2] = 50.0f;
        co[3] = co[4] = co[5] = 0.0f;
        revert = true;
    }
    for (int k = 2; k <= 4; k++)
        if (co[k] == 0.0f || !std::isfinite(co[k]))
            revert = true;
    if (revert) {
        VZ_LOGN1("[%s] * Tceof revert to CB only model\n");
        co[2] = co[0];
        co[3] = co[4] = co[5] = 0.0f;
    }
}

// Every coefficient of the set a number within the bound.
bool temp_coefs_bounded(int i, uint8_t type, const float *co, uint32_t cnt)
{
    for (uint32_t k = 0; k < cnt; k++) {
        // Written as !(x <= bound) so that a NaN, for which every comparison is false, is refused
        // as well.
        if (!(std::fabs(co[k]) <= kTempCoefBound)) {
            VZ_LOGE("[%s] BLK#%u [t=%u]: temp coef [%u]=%g not finite or beyond %g\n",
                    (unsigned)i, (unsigned)type, (unsigned)k, (double)co[k],
                    (double)kTempCoefBound);
            return false;
        }
    }
    return true;
}

// The block is a VZ_PARAM_TEMP_HDR_SIZE header, whose description starts at byte 5, followed by
// cnt records: 12-byte samples or 4-byte stored floats. The size test comes before the
// subtraction, so data_len cannot wrap.
int temp_block(LoadCtx &c, int i, uint8_t type, uint64_t blk_size)
{
    uint8_t hdr[VZ_PARAM_TEMP_HDR_SIZE];
    if (blk_size < sizeof hdr || !read_exact(c.pf.fp, hdr, sizeof hdr)) {
        VZ_LOGE("[%s]read temp calib blk failed: %s\n", c.fname);
        return -1;
    }
    calib_temp_desc_t td;
    std::memcpy(&td, hdr + 5, sizeof td);
    const uint64_t rec = type == VZ_PARAM_BLK_TEMP_SAMPLE ? 12 : 4;
    const uint64_t data_len = blk_size - sizeof hdr;
    // The data must fill the block exactly; any other length fails the whole load.
    if (data_len != rec * td.cnt) {
        VZ_LOGE("[%s]read temp calib blk data failed: %s\n", c.fname);
        return -1;
    }
    uint8_t *data = (uint8_t *)vz_xmalloc((size_t)data_len, __func__, -3);
    if (!read_exact(c.pf.fp, data, data_len)) {
        std::free(data);
        VZ_LOGE("[%s]read temp calib blk failed: %s\n", c.fname);
        return -1;
    }
    float co[CALIB_TEMP_COEF_MAX] = {};
    uint32_t cnt = 0;
    if (type == VZ_PARAM_BLK_TEMP_SAMPLE) {
        VZ_LOGN1("[%s] BLK#%u [t=%u]: Tvec=%u, f=%.1f Mhz, fps=%u, intg=%u, tenv=%.1f, "
                 "ROI=(%d,%d,%d,%d)\n",
                 (unsigned)i, (unsigned)type, (unsigned)td.cnt, td.freq / 1e6, (unsigned)td.fps,
                 (unsigned)td.intg, td.tenv / 10.0, td.roi[2], td.roi[3], td.roi[0], td.roi[1]);
        if (td.cnt < 2) {
            // No fit without two samples: nothing to take from this block.
            VZ_LOGW("[%s] BLK#%u [t=%u]: too few temp samples: %d\n", (unsigned)i,
                    (unsigned)type, (int)td.cnt);
        } else if (!fit_temp_samples(i, type, td, data, co)) {
            std::free(data);
            return -1;
        } else {
            cnt = 5;
        }
    } else if (td.cnt < 4 || td.cnt > CALIB_TEMP_COEF_MAX) {
        VZ_LOGE("[%s] BLK#%u [t=%u]: temp result coef cnt wrong: %d\n", (unsigned)i,
                (unsigned)type, (int)td.cnt);
    } else {
        for (uint32_t k = 0; k < td.cnt; k++)
            co[k] = vz_rd_f32le(data + 4 * k);
        cnt = td.cnt;
        log_temp_coef(i, type, td, co);
    }
    std::free(data);
    // Nothing was taken from this block: success, and res stays as it was.
    if (cnt == 0)
        return 0;
    // Stored values are taken as they are, so they must be physical. (A
    // fit's slopes are finite after the plausibility rule; a regressor
    // held constant gives an arbitrary one, which real calibrations have.)
    if (type == VZ_PARAM_BLK_TEMP_COEF && !temp_coefs_bounded(i, type, co, cnt))
        return -1;
    if (td.freq == 0) {
        // Millimetre coefficients of frequency 0 would be infinite.
        VZ_LOGW("[%s] BLK#%u [t=%u]: temp coef of freq 0 skipped\n", (unsigned)i, (unsigned)type);
        return 0;
    }
    temp_plausible(co);
    calib_drnu_result_t *res = c.res;
    // When a set is already held, it stays if its frequency equals want. Otherwise the new set
    // wins only when its unsigned distance to want is smaller. With want 60 MHz, held 100 MHz and
    // new 80 MHz: dp = 40 MHz and dn = 20 MHz, so the new set is taken. While want is still 0, the
    // lower frequency wins.
    if (res->tcoef_cnt != 0) {
        const uint32_t fp = res->tdesc.freq, fn = td.freq, w = c.want;
        if (fp == w)
            return 0;
        const uint32_t dp = fp - w, dn = fn == w ? 0 : fn - w;
        if (!(dn < dp))
            return 0;
    }
    res->tdesc = td;
    res->tcoef_cnt = cnt;
    // range is the millimetres of one full phase period at this frequency, and 32768 phase units
    // make that period. So co * range / 32768 turns phase units into mm; with range 1500 mm, a
    // coefficient of 100 gives about 4.58 mm.
    const float range = (float)(CALIB_RANGE_MM_HZ / (double)td.freq);
    for (int k = 0; k < CALIB_TEMP_COEF_MAX; k++) {
        res->tcoef[k] = co[k];
        res->tcoef_mm[k] = co[k] * range / 32768.0f;
    }
    const float *m = res->tcoef_mm;
    VZ_LOGN1("[%s] * Use Tcoef [n=%d,f=%.1f]: [%.1f,%.1f,%.1f,%.1f] [%.1f,%.1f,%.1f,%.1f] mm/deg\n",
             (int)cnt, td.freq / 1e6, (double)m[2], (double)m[3], (double)m[4], (double)m[5],
             (double)m[6], (double)m[7], (double)m[8], (double)m[9]);
    return 0;
}

// Frees the table and the lens model before zeroing, so the failure paths leave neither a leak nor
// a dangling pointer in res.
void clear_record(calib_drnu_result_t *res)
{
    calib_drnu_result_unload(res);
    std::memset(res, 0, sizeof *res);
}

} // namespace

extern "C" {

// Returns the loaded frequency, -1 on an error, or -2 when no DRNU block of the wanted frequency
// was taken.
int32_t calib_load(const char *fname, uint32_t freq, calib_drnu_result_t *res,
                   uint32_t *freq_list, int32_t *freq_cnt)
{
    if (!fname || !res)
        return -1;
    const uint32_t held = calib_drnu_result_match(res, nullptr);
    // A held, uncut table of the wanted frequency is returned without opening the file. In that
    // case freq_cnt and freq_list are left untouched.
    if (held > 0 && !res->roi_applied && (freq == 0 || freq == held)) {
        VZ_LOGT("[%s]Calib data already loaded: freq=%u\n", held);
        return (int32_t)held;
    }
    LoadCtx *c = (LoadCtx *)std::calloc(1, sizeof(LoadCtx));
    if (!c) {
        VZ_LOGE("[%s]malloc failed\n");
        return -1;
    }
    if (!vezor_param_open_file(&c->pf, fname)) {
        std::free(c);
        return -1;
    }
    c->fname = fname;
    c->want = freq;
    c->res = res;
    // Zeroing res before any block is read means the free and unload calls in the handlers see
    // null pointers until something has been loaded.
    std::memset(res, 0, sizeof *res);
    const vezor_param_t &h = c->pf.hdr;
    VZ_LOGN1("[%s]Header [%u blks, sz=%u]: v=%d/%d, ts=%u, cx/cy/fx/fy=%f/%f/%f/%f\n", h.blk_cnt,
             h.blk_size, (int)h.ver, (int)h.data_ver, h.ts, h.cx, h.cy, h.fx, h.fy);
    // The list capacity is read from *freq_cnt only when both pointers are given. The count of
    // listed frequencies is written back whenever freq_cnt is non-null.
    const int32_t cap = (freq_list && freq_cnt) ? *freq_cnt : 0;
    int32_t listed = 0;
    int rc = 0;
    // The loop stops at the first block that fails. Each block is entered by seeking to its
    // recorded offset, so a handler that leaves bytes unread does not shift the next block.
    for (uint32_t i = 0; i < h.blk_cnt && rc == 0; i++) {
        const uint8_t type = c->pf.blk[i].type;
        const uint32_t size = c->pf.blk[i].size;
        if (fseeko(c->pf.fp, (off_t)c->pf.blk_ofs[i], SEEK_SET) != 0) {
            VZ_LOGE("[%s]seek blk#%d fail: offset=%u \n", (int)i, (unsigned)c->pf.blk_ofs[i]);
            rc = -1;
            break;
        }
        switch (type) {
        case VZ_PARAM_BLK_DRNU_REF:
        case VZ_PARAM_BLK_DRNU_TBL:
            rc = drnu_block(*c, (int)i, type, size, freq_list, cap, &listed);
            break;
        case VZ_PARAM_BLK_LENS:
            lens_block(*c, (int)i, type);
            break;
        case VZ_PARAM_BLK_TEMP_SAMPLE:
        case VZ_PARAM_BLK_TEMP_COEF:
            rc = temp_block(*c, (int)i, type, size);
            break;
        default:
            break;
        }
        if (rc == 0)
            VZ_LOGT("[%s] -> Calib BLK#%u [t: %u, sz: %u]\n", i, (unsigned)type, size);
    }
    vezor_param_close(&c->pf);
    if (freq_cnt)
        *freq_cnt = listed;
    int32_t out;
    // Any failure, or the absence of a DRNU block, discards everything gathered, including lens
    // and temperature data.
    if (rc < 0) {
        clear_record(res);
        out = -1;
    } else if (!c->found) {
        clear_record(res);
        out = -2;
    } else {
        out = (int32_t)res->desc.freq;
    }
    std::free(c);
    return out;
}

} // extern "C"
