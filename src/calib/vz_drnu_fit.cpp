// Fitting the DRNU correction of one modulation frequency from the
// reference captures of a type 1 block: a global linear model, a wiggling
// model (a sine in the distance) and a straight line per pixel from the
// measured to the true distance.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "base/vz_log.h"
#include "base/vz_owned.h"
#include "base/vz_util.h"
#include "calib/vz_calib_epc.h"
#include "calib/vz_math.h"
#include "calib/vz_param_check.h"

namespace {

constexpr uint32_t kPhaseFull = 32768;
constexpr int kMaxBadLogged = 8;
// Files of this version and older hold reference images one pixel late in
// every row pair.
constexpr uint8_t kLastShiftedFileVer = 149;
// Data of this version and older carry no reference distances per record
// (and the EPC sensor's rows unsorted); newer data does.
constexpr uint8_t kLastOldDataVer = 141;
// A reference record: a 20-byte header (reference distance in um at 0,
// the step counters Ns, Nf, Nc at 13, 14, 15), then the w x h phase image.
constexpr size_t kRefHdrBytes = 20;
constexpr size_t kRefNs = 13, kRefNf = 14, kRefNc = 15;
// The DRNU table: room for five float planes (slope and offset are filled,
// the rest stays zero) and a zeroed tail.
constexpr size_t kTblBytesPerPx = 20;
constexpr size_t kTblTailBytes = 104;
// The EPC sensor whose old data is stored with its rows unsorted.
constexpr uint32_t kEpcW = 320, kEpcH = 240;
constexpr size_t kEpcImgBytes = (size_t)kEpcW * kEpcH * 2;

template <class T> using Owned = vz_owned<T>;

// Per-reference values and regression inputs, one zeroed block.
struct Work {
    float *ns, *nf, *nc; // step counters
    float *P;            // centre phase
    float *d;            // centre distance, mm
    float *m;            // reference distance, whole mm (new data)
    float *ref;          // reference distance, mm
    float *t;            // expected distance, mm
    float *x;            // regressors, 3 columns of n
    float *y;
    float *a, *b;        // per pixel: measured, expected
    Owned<float> base;
};

bool work_alloc(Work &w, int n)
{
    const size_t un = (size_t)n;
    w.base.reset((float *)std::calloc(14 * un, sizeof(float)));
    if (!w.base)
        return false;
    float *p = w.base.get();
    for (float **f : {&w.ns, &w.nf, &w.nc, &w.P, &w.d, &w.m, &w.ref, &w.t, &w.y, &w.a, &w.b}) {
        *f = p;
        p += un;
    }
    w.x = p;
    return true;
}

// Offset into (-R, R): what repeated subtraction of R would leave, exactly,
// and without looping on a huge or infinite value.
float reduce_offset(float o, float range) { return std::fmod(o, range); }

uint16_t *ref_img(uint8_t *data, size_t rec, int r)
{
    // Records are 2*w*h + 20 bytes, so every image starts 2-aligned in a
    // malloc'd buffer.
    return (uint16_t *)(data + (size_t)r * rec + kRefHdrBytes);
}

bool sizes_ok(const calib_blk_t *blk)
{
    const calib_drnu_desc_t &d = blk->desc;
    const bool old_file = blk->hdr->ver <= kLastShiftedFileVer;
    if (d.w < CALIB_DRNU_MIN_FIT_DIM || d.h < CALIB_DRNU_MIN_FIT_DIM ||
        d.w > CALIB_DRNU_MAX_DIM || d.h > CALIB_DRNU_MAX_DIM || (old_file && (d.h & 1)) ||
        !vz_param_payload_fits(blk->data_len, 0, (uint64_t)d.nref, d.w, d.h, 2, kRefHdrBytes, 0)) {
        VZ_LOGE("[%s]wrong drnu blk size: w/h=%u/%u, nref=%d, data=%llu bytes\n", d.w, d.h,
                (int)d.nref, (unsigned long long)blk->data_len);
        return false;
    }
    return true;
}

// One fit in progress: the block, its sizes and the models found so far.
struct Fit {
    const calib_blk_t *blk;
    const calib_drnu_desc_t &dsc;
    int n;
    uint32_t W, H;
    size_t npx, rec;
    uint8_t ver, dver;
    float R;
    Work wk;
    int D = 1, n_first = 0, no_unwrap = 0;
    float r1 = 0, r2 = 0, r3 = 0;
    float o = 0, sNc = 0, sNf = 0, c3 = 0; // step model
    float oL = 0, sL = 0;                  // global linear model

    explicit Fit(const calib_blk_t *b)
        : blk(b), dsc(b->desc), n(b->desc.nref), W(b->desc.w), H(b->desc.h),
          npx((size_t)W * H), rec(2 * npx + kRefHdrBytes), ver(b->hdr->ver),
          dver(b->hdr->data_ver), R(calib_range_mm(b->desc.freq)), wk()
    {
    }
};

// The steps of the fit log under the name of the call they serve.
constexpr char k_fn[] = "calib_drnu_result_calc";

// Phase scale, the old files' pixel shift, the step counters and, for old
// data, the EPC sensor's row order; new data gives the distances instead.
void prepare_refs(Fit &f)
{
    const calib_blk_t *blk = f.blk;
    const calib_drnu_desc_t &dsc = f.dsc;
    const int n = f.n;
    Work &wk = f.wk;
    if (dsc.scale != kPhaseFull) {
        VZ_LOG_AS(k_fn, LOG_LEVEL_DEBUG, "DBG", "[%s]scale %d -> %d\n", (int)dsc.scale,
                  (int)kPhaseFull);
        for (int r = 0; r < n; r++) {
            uint16_t *img = ref_img(blk->data, f.rec, r);
            for (size_t i = 0; i < f.npx; i++)
                img[i] = (uint16_t)((uint32_t)img[i] * kPhaseFull / dsc.scale);
        }
    }
    if (f.ver <= kLastShiftedFileVer) {
        // Old captures sit one pixel late in every row pair.
        VZ_LOG_AS(k_fn, LOG_LEVEL_DEBUG, "DBG",
                "[%s]Fix 1 pix calib issue of ref images: ver=%u\n", (unsigned)f.ver);
        for (int r = 0; r < n; r++) {
            uint16_t *img = ref_img(blk->data, f.rec, r);
            for (size_t g = 0; g < f.npx; g += 2 * (size_t)f.W)
                std::memmove(img + g + 1, img + g, (2 * (size_t)f.W - 1) * 2);
        }
    }
    for (int r = 0; r < n; r++) {
        const uint8_t *p = blk->data + (size_t)r * f.rec;
        wk.ns[r] = p[kRefNs];
        wk.nf[r] = p[kRefNf];
        wk.nc[r] = p[kRefNc];
    }
    if (f.dver <= kLastOldDataVer) {
        bool same = true;
        for (int r = 1; r < n; r++)
            same = same && wk.ns[r] == wk.ns[0] && wk.nf[r] == wk.nf[0] && wk.nc[r] == wk.nc[0];
        if (same) {
            VZ_LOG_AS(k_fn, LOG_LEVEL_DEBUG, "DBG",
                    "[%s]No Ns/Nf/Nc in calib data: use default Nc=arange(%d)\n", n);
            for (int r = 0; r < n; r++) {
                wk.ns[r] = wk.nf[r] = 0.0f;
                wk.nc[r] = (float)r;
            }
        }
        if (f.W == kEpcW && f.H == kEpcH) {
            VZ_LOG_AS(k_fn, LOG_LEVEL_DEBUG, "DBG", "[%s]EPC unsort raw image...\n");
            Owned<uint16_t> tmp((uint16_t *)std::malloc(kEpcImgBytes));
            if (!tmp) {
                VZ_LOG_AS(k_fn, LOG_LEVEL_ERROR, "ERR", "[%s]malloc error\n");
                vz_fatal_exit(k_fn, "malloc", 3);
            }
            for (int r = 0; r < n; r++) {
                uint16_t *img = ref_img(blk->data, f.rec, r);
                std::memcpy(tmp.get(), img, kEpcImgBytes);
                calib_unsort_rows(img, tmp.get(), (int32_t)f.W, (int32_t)f.H);
            }
        }
    } else {
        int32_t prev = 0;
        for (int r = 0; r < n; r++) {
            const int32_t um = vz_rd_s32le(blk->data + (size_t)r * f.rec);
            if (r > 0 && um != prev)
                f.D++;
            prev = um;
            wk.m[r] = (float)(um / 1000);
            if (um == vz_rd_s32le(blk->data))
                f.n_first++;
        }
    }
}

// Centre phase, unwrapped against the previous reference's.
void centre_phases(Fit &f)
{
    const int n = f.n;
    const uint32_t W = f.W, H = f.H;
    Work &wk = f.wk;
    f.no_unwrap = n / f.D;
    for (int r = 0; r < n; r++) {
        const uint16_t *img = ref_img(f.blk->data, f.rec, r);
        int64_t sum = 0;
        int cnt = 0;
        for (uint32_t y = H / 2 - 2; y <= H / 2 + 2; y++) {
            for (uint32_t x = W / 2 - 2; x <= W / 2 + 2; x++) {
                int64_t v = img[(size_t)y * W + x];
                if (r > 0 && r != f.no_unwrap && (float)v < wk.P[r - 1])
                    v += 65536;
                sum += v;
                cnt++;
            }
        }
        wk.P[r] = (float)(sum / cnt);
        wk.d[r] = wk.P[r] / 32768.0f * f.R;
    }
}

// Coarse model from the references at the first distance, to put every
// reference into its own range period.
void coarse_unwrap(Fit &f)
{
    const calib_blk_t *blk = f.blk;
    const int n = f.n, n_first = f.n_first;
    const float R = f.R;
    Work &wk = f.wk;
    float co[4] = {0, 0, 0, 0};
    const int32_t first = vz_rd_s32le(blk->data);
    int k = 0;
    for (int r = 0; r < n; r++) {
        if (vz_rd_s32le(blk->data + (size_t)r * f.rec) != first)
            continue;
        VZ_LOG_AS(k_fn, LOG_LEVEL_TRACE, "TRC",
                "[%s] dist/Nc/Nf: %f, %f, %f\n", (double)wk.d[r], (double)wk.nc[r],
                (double)wk.nf[r]);
        wk.x[k] = wk.nc[r];
        wk.x[n_first + k] = wk.nf[r];
        wk.y[k] = wk.d[r];
        k++;
    }
    vz_math_multiple_linear_fit_f32(wk.x, wk.y, nullptr, n_first, co, 3, &f.r1);
    VZ_LOG_AS(k_fn, LOG_LEVEL_DEBUG, "DBG",
            "[%s]MFIT(nref=1, 1st): r=%f, o=%f, s=[%f, %f]\n", (double)f.r1, (double)co[0],
            (double)co[1], (double)co[2]);
    for (int r = 0; r < n; r++) {
        const float e = wk.d[r] - wk.m[r] - (co[0] + co[1] * wk.nc[r] + co[2] * wk.nf[r]);
        if (e > R / 2) {
            wk.P[r] -= 32768.0f;
            wk.d[r] -= R;
        } else if (e < -R / 2) {
            wk.P[r] += 32768.0f;
            wk.d[r] += R;
        }
    }
}

// The step model: what the delay settings add to the measured distance.
void step_fit(Fit &f)
{
    const int n = f.n;
    const float R = f.R;
    Work &wk = f.wk;
    if (f.D > 1) {
        std::memcpy(wk.x, wk.nc, n * sizeof(float));
        std::memcpy(wk.x + n, wk.nf, n * sizeof(float));
        std::memcpy(wk.x + 2 * n, wk.m, n * sizeof(float));
        float c[4] = {0, 0, 0, 0};
        vz_math_multiple_linear_fit_f32(wk.x, wk.P, nullptr, n, c, 4, &f.r1);
        f.o = c[0] / 32768.0f * R;
        f.sNc = c[1] / 32768.0f * R;
        f.sNf = c[2] / 32768.0f * R;
        f.c3 = c[3];
        VZ_LOG_AS(k_fn, LOG_LEVEL_DEBUG, "DBG",
                "[%s]MFIT(nref=%d): r=%f, f=~%.2fMHz, o=%f,s=[%f, %f, %f]\n", f.D, (double)f.r1,
                (double)(f.c3 / 32768.0f * 149896224.0f / 1000.0f), (double)f.o, (double)f.sNc,
                (double)f.sNf, (double)f.c3);
    } else {
        std::memcpy(wk.x, wk.nc, n * sizeof(float));
        std::memcpy(wk.x + n, wk.nf, n * sizeof(float));
        float c[3] = {0, 0, 0};
        vz_math_multiple_linear_fit_f32(wk.x, wk.d, nullptr, n, c, 3, &f.r1);
        f.o = c[0];
        f.sNc = c[1];
        f.sNf = c[2];
        f.c3 = 0.0f;
        VZ_LOG_AS(k_fn, LOG_LEVEL_DEBUG, "DBG",
                "[%s]MFIT(nref=1): r=%f, o=%f, s=[%f, %f]\n", (double)f.r1, (double)f.o,
                (double)f.sNc, (double)f.sNf);
    }
}

// The global linear model from the measured to the expected distance; false
// when it is no number or none an int32 holds.
bool global_fit(Fit &f, calib_drnu_result_t *res)
{
    const int n = f.n;
    Work &wk = f.wk;
    float ref_old;
    std::memcpy(&ref_old, &f.dsc.f13, 4);
    for (int r = 0; r < n; r++) {
        wk.ref[r] = f.dver > kLastOldDataVer
                        ? (float)vz_rd_s32le(f.blk->data + (size_t)r * f.rec) / 1000.0f
                        : ref_old * 10.0f;
        wk.t[r] = wk.ref[r] + f.sNc * wk.nc[r] + f.sNf * wk.nf[r] + f.c3 * wk.ns[r];
        VZ_LOG_AS(k_fn, LOG_LEVEL_TRACE, "TRC",
                "[%s] dist/ref_dist: %f, %f, %d, %f\n", (double)wk.d[r], (double)wk.t[r],
                f.dver > kLastOldDataVer ? 1 : 0, (double)wk.ref[r]);
    }

    float gl[2] = {0, 0};
    vz_math_multiple_linear_fit_f32(wk.d, wk.t, nullptr, n, gl, 2, &f.r2);
    f.oL = gl[0];
    f.sL = gl[1];
    VZ_LOG_AS(k_fn, LOG_LEVEL_DEBUG, "DBG",
            "[%s]LFIT (r=%f): o=%f, s=%f\n", (double)f.r2, (double)f.oL, (double)f.sL);
    const float oLr = reduce_offset(f.oL, f.R);
    const double gscale = (double)(f.sL * 1000.0f);
    // A global model that is no number, or none an int32 holds, is no
    // calibration: refused rather than stored as garbage.
    if (!std::isfinite(oLr) || !(std::fabs(gscale) < 2147483648.0) ||
        !(std::fabs((double)oLr) < 2147483648.0)) {
        VZ_LOG_AS(k_fn, LOG_LEVEL_ERROR, "ERR",
                "[%s]global fit failed: o=%f, s=%f\n", (double)f.oL, (double)f.sL);
        return false;
    }
    res->rdesc.gscale = vz_d2i_trunc(gscale);
    res->rdesc.goffset = vz_f2i_trunc(oLr);
    return true;
}

// The wiggling model: a sine in the distance over what the global model
// leaves.
void wiggle_fit(Fit &f, calib_drnu_result_t *res)
{
    const int n = f.n;
    Work &wk = f.wk;
    const float omega = (float)(25.132741228718345 / (double)f.R);
    for (int r = 0; r < n; r++) {
        const float dp = f.oL + f.sL * wk.d[r];
        wk.x[r] = std::sin(omega * dp);
        wk.x[n + r] = std::cos(omega * dp);
        wk.y[r] = wk.t[r] - dp;
        VZ_LOG_AS(k_fn, LOG_LEVEL_TRACE, "TRC",
                "[%s]x_vec[j]=%f, y_vec[j]=%f\n", (double)wk.x[r], (double)wk.y[r]);
    }
    float a[3] = {0, 0, 0};
    vz_math_multiple_linear_fit_f32(wk.x, wk.y, nullptr, n, a, 3, &f.r3);
    const float amp = std::sqrt(a[1] * a[1] + a[2] * a[2]), pha = std::atan2(a[2], a[1]);
    VZ_LOG_AS(k_fn, LOG_LEVEL_DEBUG, "DBG",
            "[%s]SFIT (r=%f): amp=%f, omega=%f, pha=%f, ofs=%f\n", (double)f.r3, (double)amp,
            (double)omega, (double)pha, (double)a[0]);
    res->rdesc.wig_amp = amp;
    res->rdesc.wig_omega = omega;
    res->rdesc.wig_pha = pha;
    res->rdesc.wig_ofs = a[0];
}

// A straight line per pixel from the measured to the expected distance;
// pixels that fit no line take the global model.
void pixel_fits(Fit &f, calib_drnu_result_t *res)
{
    const calib_blk_t *blk = f.blk;
    const int n = f.n;
    const uint32_t W = f.W, H = f.H;
    const float R = f.R;
    Work &wk = f.wk;
    const bool conv = f.dsc.flag3 == 1 || blk->conv;
    if (conv)
        VZ_LOG_AS(k_fn, LOG_LEVEL_TRACE, "TRC",
                "[%s]ref_dist convert to d with cx/cy/fx/fy: %.f/%.f/%.f/%.f\n", blk->cx, blk->cy,
                blk->fx, blk->fy);
    float *slope_pl = res->tbl, *ofs_pl = res->tbl + f.npx;
    // Locals, not the Fit's fields: the stores into the float work arrays
    // could alias a float field, which would reload it on every reference.
    const int no_unwrap = f.no_unwrap;
    const float sNc = f.sNc, sNf = f.sNf, sL = f.sL, oL = f.oL;
    const size_t rec = f.rec;
    float *const a = wk.a, *const b = wk.b;
    const float *const ref = wk.ref, *const nc = wk.nc, *const nf = wk.nf;
    uint32_t bad = 0;
    for (uint32_t y = 0; y < H; y++) {
        for (uint32_t x = 0; x < W; x++) {
            const size_t i = (size_t)y * W + x;
            uint32_t prev = 0;
            for (int r = 0; r < n; r++) {
                const uint32_t p = ref_img(blk->data, rec, r)[i];
                const uint32_t v = (r > 0 && r != no_unwrap && prev > p) ? p + 65536 : p;
                prev = v;
                a[r] = (float)v / 32768.0f * R;
                float rf = ref[r];
                if (conv) {
                    // Axial distance to the length of the ray through the pixel.
                    const double u = ((double)x - blk->cx) * rf / blk->fx;
                    const double q = ((double)y - blk->cy) * rf / blk->fy;
                    rf = (float)std::sqrt(u * u + q * q + (double)rf * rf);
                }
                b[r] = rf + nc[r] * sNc + nf[r] * sNf;
            }
            float s = 0, of = 0, rr = 0;
            vz_math_linear_LSR_f32(a, b, n, &s, &of, &rr);
            if (!(rr >= 0.98f) || !std::isfinite(s) || !std::isfinite(of)) {
                if (bad < kMaxBadLogged)
                    VZ_LOG_AS(k_fn, LOG_LEVEL_NOTICE2, "DBG",
                            "[%s] bad blk[r=%d,c=%d]: r/s/ot: %f, %f, %f\n", (int)y, (int)x,
                             (double)rr, (double)s, (double)of);
                bad++;
                s = sL;
                of = oL;
            }
            slope_pl[i] = s;
            ofs_pl[i] = reduce_offset(of, R);
        }
    }
    if (bad)
        VZ_LOG_AS(k_fn, LOG_LEVEL_NOTICE2, "DBG", "[%s] bad blk total cnt: %u\n", bad);
}

} // namespace

extern "C" {

bool calib_drnu_result_calc(const calib_blk_t *blk, calib_drnu_result_t *res)
{
    if (!blk || !res || !blk->hdr || !blk->data)
        return false;
    const calib_drnu_desc_t &dsc = blk->desc;
    const int n = dsc.nref;
    if (dsc.freq == 0) {
        VZ_LOGE("[%s]wrong freq=%u in drnu blk \n", dsc.freq);
        return false;
    }
    if (n <= 1) {
        VZ_LOGW("[%s]wrong num_dist in calib data: %d\n", n);
        return false;
    }
    if (dsc.w == 0 || dsc.h == 0 || dsc.scale == 0 || !sizes_ok(blk))
        return false;

    Fit f(blk);
    if (!work_alloc(f.wk, n)) {
        VZ_LOGE("[%s]malloc tmp_buf failed\n");
        return false;
    }
    res->tbl = (float *)std::calloc(kTblBytesPerPx * f.npx + kTblTailBytes, 1);
    if (!res->tbl) {
        VZ_LOGE("[%s]malloc res failed\n");
        return false;
    }
    res->desc = dsc;

    prepare_refs(f);
    centre_phases(f);
    if (f.D > 1)
        coarse_unwrap(f);
    for (int r = 0; r < n; r++)
        VZ_LOGT("[%s] phase/dist/Nc/Nf/ref_mm: %f, %f, %f, %f, %f\n", (double)f.wk.P[r],
                (double)f.wk.d[r], (double)f.wk.nc[r], (double)f.wk.nf[r], (double)f.wk.m[r]);
    step_fit(f);
    if (!global_fit(f, res)) {
        calib_drnu_result_free(res);
        return false;
    }
    wiggle_fit(f, res);
    if (f.r1 < 0.9f || f.r2 < 0.9f || f.r3 < 0.6f)
        VZ_LOGW("[%s]Calib data may be wrong: r = (%f,%f,%f)\n", (double)f.r1, (double)f.r2,
                (double)f.r3);
    pixel_fits(f, res);

    std::memset(&res->roi, 0, sizeof res->roi);
    res->roi.erow = (uint16_t)(f.H - 1);
    res->roi.ecol = (uint16_t)(f.W - 1);
    res->roi_applied = 0;
    return true;
}

} // extern "C"
