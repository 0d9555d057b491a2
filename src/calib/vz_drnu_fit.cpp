// Fitting the DRNU correction of one modulation frequency from the
// reference captures of a type 1 block: a global linear model, a wiggling
// model (a sine in the distance) and a straight line per pixel from the
// measured to the true distance.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "calib/vz_calib_epc.h"
#include "calib/vz_math.h"
#include "calib/vz_param_check.h"

namespace {

constexpr uint32_t kPhaseFull = 32768;
constexpr int kMaxBadLogged = 8;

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
    float *base;
};

bool work_alloc(Work &w, int n)
{
    const size_t un = (size_t)n;
    w.base = (float *)std::calloc(14 * un, sizeof(float));
    if (!w.base)
        return false;
    float *p = w.base;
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
    return (uint16_t *)(data + (size_t)r * rec + 20);
}

bool sizes_ok(const calib_blk_t *blk)
{
    const calib_drnu_desc_t &d = blk->desc;
    const bool old_file = blk->hdr->ver <= 149;
    if (d.w < CALIB_DRNU_MIN_FIT_DIM || d.h < CALIB_DRNU_MIN_FIT_DIM ||
        d.w > CALIB_DRNU_MAX_DIM || d.h > CALIB_DRNU_MAX_DIM || (old_file && (d.h & 1)) ||
        !vz_param_payload_fits(blk->data_len, 0, (uint64_t)d.nref, d.w, d.h, 2, 20, 0)) {
        VZ_LOGE("[%s]wrong drnu blk size: w/h=%u/%u, nref=%d, data=%llu bytes\n", d.w, d.h,
                (int)d.nref, (unsigned long long)blk->data_len);
        return false;
    }
    return true;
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
    const uint32_t W = dsc.w, H = dsc.h;
    const size_t npx = (size_t)W * H, rec = 2 * npx + 20;
    const uint8_t ver = blk->hdr->ver, dver = blk->hdr->data_ver;
    const float R = calib_range_mm(dsc.freq);

    Work wk;
    if (!work_alloc(wk, n)) {
        VZ_LOGE("[%s]malloc tmp_buf failed\n");
        return false;
    }
    res->tbl = (float *)std::calloc(20 * npx + 104, 1);
    if (!res->tbl) {
        VZ_LOGE("[%s]malloc res failed\n");
        std::free(wk.base);
        return false;
    }
    res->desc = dsc;

    if (dsc.scale != kPhaseFull) {
        VZ_LOGD("[%s]scale %d -> %d\n", (int)dsc.scale, (int)kPhaseFull);
        for (int r = 0; r < n; r++) {
            uint16_t *img = ref_img(blk->data, rec, r);
            for (size_t i = 0; i < npx; i++)
                img[i] = (uint16_t)((uint32_t)img[i] * kPhaseFull / dsc.scale);
        }
    }
    if (ver <= 149) {
        // Old captures sit one pixel late in every row pair.
        VZ_LOGD("[%s]Fix 1 pix calib issue of ref images: ver=%u\n", (unsigned)ver);
        for (int r = 0; r < n; r++) {
            uint16_t *img = ref_img(blk->data, rec, r);
            for (size_t g = 0; g < npx; g += 2 * (size_t)W)
                std::memmove(img + g + 1, img + g, (2 * (size_t)W - 1) * 2);
        }
    }
    for (int r = 0; r < n; r++) {
        const uint8_t *p = blk->data + (size_t)r * rec;
        wk.ns[r] = p[13];
        wk.nf[r] = p[14];
        wk.nc[r] = p[15];
    }
    int D = 1, n_first = 0;
    if (dver <= 141) {
        bool same = true;
        for (int r = 1; r < n; r++)
            same = same && wk.ns[r] == wk.ns[0] && wk.nf[r] == wk.nf[0] && wk.nc[r] == wk.nc[0];
        if (same) {
            VZ_LOGD("[%s]No Ns/Nf/Nc in calib data: use default Nc=arange(%d)\n", n);
            for (int r = 0; r < n; r++) {
                wk.ns[r] = wk.nf[r] = 0.0f;
                wk.nc[r] = (float)r;
            }
        }
        if (W == 320 && H == 240) {
            VZ_LOGD("[%s]EPC unsort raw image...\n");
            uint16_t *tmp = (uint16_t *)std::malloc(153600);
            if (!tmp) {
                VZ_LOGE("[%s]malloc error\n");
                vz_fatal_exit(__func__, "malloc", 3);
            }
            for (int r = 0; r < n; r++) {
                uint16_t *img = ref_img(blk->data, rec, r);
                std::memcpy(tmp, img, 153600);
                calib_unsort_rows(img, tmp, (int32_t)W, (int32_t)H);
            }
            std::free(tmp);
        }
    } else {
        int32_t prev = 0;
        for (int r = 0; r < n; r++) {
            const int32_t um = vz_rd_s32le(blk->data + (size_t)r * rec);
            if (r > 0 && um != prev)
                D++;
            prev = um;
            wk.m[r] = (float)(um / 1000);
            if (um == vz_rd_s32le(blk->data))
                n_first++;
        }
    }

    // Centre phase, unwrapped against the previous reference's.
    const int no_unwrap = n / D;
    for (int r = 0; r < n; r++) {
        const uint16_t *img = ref_img(blk->data, rec, r);
        int64_t sum = 0;
        int cnt = 0;
        for (uint32_t y = H / 2 - 2; y <= H / 2 + 2; y++) {
            for (uint32_t x = W / 2 - 2; x <= W / 2 + 2; x++) {
                int64_t v = img[(size_t)y * W + x];
                if (r > 0 && r != no_unwrap && (float)v < wk.P[r - 1])
                    v += 65536;
                sum += v;
                cnt++;
            }
        }
        wk.P[r] = (float)(sum / cnt);
        wk.d[r] = wk.P[r] / 32768.0f * R;
    }

    float co[4] = {0, 0, 0, 0}, r1 = 0, r2 = 0, r3 = 0;
    if (D > 1) {
        // Coarse model from the references at the first distance, to put
        // every reference into its own range period.
        const int32_t first = vz_rd_s32le(blk->data);
        int k = 0;
        for (int r = 0; r < n; r++) {
            if (vz_rd_s32le(blk->data + (size_t)r * rec) != first)
                continue;
            VZ_LOGT("[%s] dist/Nc/Nf: %f, %f, %f\n", (double)wk.d[r], (double)wk.nc[r],
                    (double)wk.nf[r]);
            wk.x[k] = wk.nc[r];
            wk.x[n_first + k] = wk.nf[r];
            wk.y[k] = wk.d[r];
            k++;
        }
        vz_math_multiple_linear_fit_f32(wk.x, wk.y, nullptr, n_first, co, 3, &r1);
        VZ_LOGD("[%s]MFIT(nref=1, 1st): r=%f, o=%f, s=[%f, %f]\n", (double)r1, (double)co[0],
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
    for (int r = 0; r < n; r++)
        VZ_LOGT("[%s] phase/dist/Nc/Nf/ref_mm: %f, %f, %f, %f, %f\n", (double)wk.P[r],
                (double)wk.d[r], (double)wk.nc[r], (double)wk.nf[r], (double)wk.m[r]);
    float o, sNc, sNf, c3;
    if (D > 1) {
        std::memcpy(wk.x, wk.nc, n * sizeof(float));
        std::memcpy(wk.x + n, wk.nf, n * sizeof(float));
        std::memcpy(wk.x + 2 * n, wk.m, n * sizeof(float));
        float c[4] = {0, 0, 0, 0};
        vz_math_multiple_linear_fit_f32(wk.x, wk.P, nullptr, n, c, 4, &r1);
        o = c[0] / 32768.0f * R;
        sNc = c[1] / 32768.0f * R;
        sNf = c[2] / 32768.0f * R;
        c3 = c[3];
        VZ_LOGD("[%s]MFIT(nref=%d): r=%f, f=~%.2fMHz, o=%f,s=[%f, %f, %f]\n", D, (double)r1,
                (double)(c3 / 32768.0f * 149896224.0f / 1000.0f), (double)o, (double)sNc,
                (double)sNf, (double)c3);
    } else {
        std::memcpy(wk.x, wk.nc, n * sizeof(float));
        std::memcpy(wk.x + n, wk.nf, n * sizeof(float));
        float c[3] = {0, 0, 0};
        vz_math_multiple_linear_fit_f32(wk.x, wk.d, nullptr, n, c, 3, &r1);
        o = c[0];
        sNc = c[1];
        sNf = c[2];
        c3 = 0.0f;
        VZ_LOGD("[%s]MFIT(nref=1): r=%f, o=%f, s=[%f, %f]\n", (double)r1, (double)o, (double)sNc,
                (double)sNf);
    }

    float ref_old;
    std::memcpy(&ref_old, &dsc.f13, 4);
    for (int r = 0; r < n; r++) {
        wk.ref[r] = dver >= 142 ? (float)vz_rd_s32le(blk->data + (size_t)r * rec) / 1000.0f
                                : ref_old * 10.0f;
        wk.t[r] = wk.ref[r] + sNc * wk.nc[r] + sNf * wk.nf[r] + c3 * wk.ns[r];
        VZ_LOGT("[%s] dist/ref_dist: %f, %f, %d, %f\n", (double)wk.d[r], (double)wk.t[r],
                dver > 141 ? 1 : 0, (double)wk.ref[r]);
    }

    float gl[2] = {0, 0};
    vz_math_multiple_linear_fit_f32(wk.d, wk.t, nullptr, n, gl, 2, &r2);
    const float oL = gl[0], sL = gl[1];
    VZ_LOGD("[%s]LFIT (r=%f): o=%f, s=%f\n", (double)r2, (double)oL, (double)sL);
    const float oLr = reduce_offset(oL, R);
    const double gscale = (double)(sL * 1000.0f);
    // A global model that is no number, or none an int32 holds, is no
    // calibration: refused rather than stored as garbage.
    if (!std::isfinite(oLr) || !(std::fabs(gscale) < 2147483648.0) ||
        !(std::fabs((double)oLr) < 2147483648.0)) {
        VZ_LOGE("[%s]global fit failed: o=%f, s=%f\n", (double)oL, (double)sL);
        std::free(wk.base);
        calib_drnu_result_free(res);
        return false;
    }
    res->rdesc.gscale = vz_d2i_trunc(gscale);
    res->rdesc.goffset = vz_f2i_trunc(oLr);

    const float omega = (float)(25.132741228718345 / (double)R);
    for (int r = 0; r < n; r++) {
        const float dp = oL + sL * wk.d[r];
        wk.x[r] = std::sin(omega * dp);
        wk.x[n + r] = std::cos(omega * dp);
        wk.y[r] = wk.t[r] - dp;
        VZ_LOGT("[%s]x_vec[j]=%f, y_vec[j]=%f\n", (double)wk.x[r], (double)wk.y[r]);
    }
    float a[3] = {0, 0, 0};
    vz_math_multiple_linear_fit_f32(wk.x, wk.y, nullptr, n, a, 3, &r3);
    const float amp = std::sqrt(a[1] * a[1] + a[2] * a[2]), pha = std::atan2(a[2], a[1]);
    VZ_LOGD("[%s]SFIT (r=%f): amp=%f, omega=%f, pha=%f, ofs=%f\n", (double)r3, (double)amp,
            (double)omega, (double)pha, (double)a[0]);
    res->rdesc.wig_amp = amp;
    res->rdesc.wig_omega = omega;
    res->rdesc.wig_pha = pha;
    res->rdesc.wig_ofs = a[0];
    if (r1 < 0.9f || r2 < 0.9f || r3 < 0.6f)
        VZ_LOGW("[%s]Calib data may be wrong: r = (%f,%f,%f)\n", (double)r1, (double)r2,
                (double)r3);

    const bool conv = dsc.flag3 == 1 || blk->conv;
    if (conv)
        VZ_LOGT("[%s]ref_dist convert to d with cx/cy/fx/fy: %.f/%.f/%.f/%.f\n", blk->cx, blk->cy,
                blk->fx, blk->fy);
    float *slope_pl = res->tbl, *ofs_pl = res->tbl + npx;
    uint32_t bad = 0;
    for (uint32_t y = 0; y < H; y++) {
        for (uint32_t x = 0; x < W; x++) {
            const size_t i = (size_t)y * W + x;
            uint32_t prev = 0;
            for (int r = 0; r < n; r++) {
                const uint32_t p = ref_img(blk->data, rec, r)[i];
                const uint32_t v = (r > 0 && r != no_unwrap && prev > p) ? p + 65536 : p;
                prev = v;
                wk.a[r] = (float)v / 32768.0f * R;
                float rf = wk.ref[r];
                if (conv) {
                    // Axial distance to the length of the ray through the pixel.
                    const double u = ((double)x - blk->cx) * rf / blk->fx;
                    const double q = ((double)y - blk->cy) * rf / blk->fy;
                    rf = (float)std::sqrt(u * u + q * q + (double)rf * rf);
                }
                wk.b[r] = rf + wk.nc[r] * sNc + wk.nf[r] * sNf;
            }
            float s = 0, of = 0, rr = 0;
            vz_math_linear_LSR_f32(wk.a, wk.b, n, &s, &of, &rr);
            if (!(rr >= 0.98f) || !std::isfinite(s) || !std::isfinite(of)) {
                if (bad < kMaxBadLogged)
                    VZ_LOGN2("[%s] bad blk[r=%d,c=%d]: r/s/ot: %f, %f, %f\n", (int)y, (int)x,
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
        VZ_LOGN2("[%s] bad blk total cnt: %u\n", bad);

    std::memset(&res->roi, 0, sizeof res->roi);
    res->roi.erow = (uint16_t)(H - 1);
    res->roi.ecol = (uint16_t)(W - 1);
    res->roi_applied = 0;
    std::free(wk.base);
    return true;
}

} // extern "C"
