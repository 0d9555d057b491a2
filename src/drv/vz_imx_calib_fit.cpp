// IMX570 reference captures into a calibration: the global distance model
// over the delay counters, the global line and cyclic error, and one line
// per pixel from measured to reference distance.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "calib/vz_math.h"
#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_imx_calib_fit.h"

namespace {

constexpr const char *k_fn = "imx_calc_mount_calib";

// Working arrays of n entries, allocated once per mount.
struct Arrays {
    float *nc, *nf, *ns, *ref_mm, *p, *d, *e, *ref, *rd, *x, *v, *dist, *rdp;
    const uint8_t **smp;
};

float *farr(size_t n)
{
    return (float *)vz_xcalloc(n ? n : 1, sizeof(float), k_fn, -3);
}

// Mean of the samples of one record over the box of the global model.
float box_mean(const uint8_t *smp, uint32_t w, uint32_t h, bool centre)
{
    uint32_t y0 = 2, y1 = h - 3, x0 = 2, x1 = w - 3;
    if (centre) {
        y0 = h / 2 - 2;
        y1 = h / 2 + 2;
        x0 = w / 2 - 2;
        x1 = w / 2 + 2;
    }
    uint64_t sum = 0, cnt = 0;
    for (uint32_t y = y0; y <= y1; y++)
        for (uint32_t x = x0; x <= x1; x++) {
            sum += vz_rd_u16le(smp + 2 * ((size_t)y * w + x));
            cnt++;
        }
    return (float)(sum / cnt);
}

bool finite3(float a, float b, float c)
{
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
}

} // namespace

extern "C" {

float imx_calib_reduce_offset(float o, float u)
{
    if (!(u > 0.0f) || !std::isfinite(o))
        return o;
    // fmod is exact, and bounded where a subtraction loop is not.
    return (float)std::fmod((double)o, (double)u);
}

bool imx_calib_fit_refs(vezor_drv_t *row, const imx_fit_in_t *in, float *plane0, float *plane1,
                        float *fb_scale, float *fb_offset)
{
    imx_priv_t *pv = (imx_priv_t *)row->priv;
    imx_calc_model_t *m = pv->calc_model;
    const calib_drnu_desc_t &ds = *in->desc;
    const int slot = in->slot;
    const uint32_t w = ds.w, h = ds.h;
    const int32_t n = ds.nref;
    const float U = in->range;
    const size_t rec_len = 20 + 2 * (size_t)w * h;

    Arrays a;
    a.nc = farr(n), a.nf = farr(n), a.ns = farr(n), a.ref_mm = farr(n), a.p = farr(n);
    a.d = farr(n), a.e = farr(n), a.ref = farr(n), a.rd = farr(n), a.x = farr(3 * (size_t)n);
    a.v = farr(n), a.dist = farr(n), a.rdp = farr(n);
    a.smp = (const uint8_t **)vz_xcalloc((size_t)n, sizeof(uint8_t *), k_fn, -3);
    int32_t *ref_um = (int32_t *)vz_xcalloc((size_t)n, sizeof(int32_t), k_fn, -3);

    bool any_counter = false;
    for (int32_t k = 0; k < n; k++) {
        const uint8_t *r = in->payload + (size_t)k * rec_len;
        ref_um[k] = vz_rd_s32le(r);
        a.ns[k] = r[13];
        a.nf[k] = r[14];
        a.nc[k] = r[15];
        any_counter = any_counter || r[13] || r[14] || r[15];
        a.smp[k] = r + 20;
        a.ref_mm[k] = (float)(ref_um[k] / 1000);
    }
    if (!any_counter) {
        VZ_LOGD("[%s]No Ns/Nf/Nc in calib data: use default Nc=arange(%d)\n", n);
        for (int32_t k = 0; k < n; k++)
            a.nc[k] = (float)k;
    }
    int32_t nref = 1, m0 = 0;
    if (in->data_ver >= 142) {
        for (int32_t k = 1; k < n; k++)
            nref += ref_um[k] != ref_um[k - 1];
        for (int32_t k = 0; k < n; k++)
            m0 += ref_um[k] == ref_um[0];
    }
    for (int32_t k = 0; k < n; k++)
        a.p[k] = box_mean(a.smp[k], w, h, ds.flag3 == 1);
    if (n > 2)
        imx_calc_phase_unwrap(a.p, n);
    for (int32_t k = 0; k < n; k++)
        a.d[k] = a.p[k] / 32768.0f * U;

    // Global distance model: the delay counters move the measured distance.
    float o = 0, kc = 0, kf = 0, kr = 0, r_m = 0;
    if (nref > 1) {
        int32_t j = 0;
        for (int32_t k = 0; k < n; k++) {
            if (ref_um[k] != ref_um[0])
                continue;
            a.x[j] = a.nc[k];
            a.x[m0 + j] = a.nf[k];
            a.v[j] = a.d[k];
            j++;
        }
        float c3[3] = {};
        vz_math_multiple_linear_fit_f32(a.x, a.v, nullptr, m0, c3, 3, &r_m);
        VZ_LOGD("[%s]MFIT(nref=1, 1st): r=%f, o=%f, s=[%f, %f]\n", (double)r_m, (double)c3[0],
                (double)c3[1], (double)c3[2]);
        for (int32_t k = 0; k < n; k++) {
            a.e[k] = a.d[k] - a.ref_mm[k] - (c3[0] + c3[1] * a.nc[k] + c3[2] * a.nf[k]);
            if (a.e[k] > U / 2) {
                a.p[k] -= 32768.0f;
                a.d[k] -= U;
            } else if (a.e[k] < -U / 2) {
                a.p[k] += 32768.0f;
                a.d[k] += U;
            }
        }
        std::memcpy(a.x, a.nc, sizeof(float) * (size_t)n);
        std::memcpy(a.x + n, a.nf, sizeof(float) * (size_t)n);
        std::memcpy(a.x + 2 * (size_t)n, a.ref_mm, sizeof(float) * (size_t)n);
        float c4[4] = {};
        vz_math_multiple_linear_fit_f32(a.x, a.p, nullptr, n, c4, 4, &r_m);
        o = c4[0] * U / 32768.0f;
        kc = c4[1] * U / 32768.0f;
        kf = c4[2] * U / 32768.0f;
        kr = c4[3];
        VZ_LOGD("[%s]MFIT(nref=%d): r=%f, f=~%.2fMHz, o=%f,s=[%f, %f, %f]\n", nref, (double)r_m,
                c4[3] / 32768.0 * 1.49896224e8 / 1000, (double)o, (double)kc, (double)kf,
                (double)kr);
    } else {
        std::memcpy(a.x, a.nc, sizeof(float) * (size_t)n);
        std::memcpy(a.x + n, a.nf, sizeof(float) * (size_t)n);
        float c3[3] = {};
        vz_math_multiple_linear_fit_f32(a.x, a.d, nullptr, n, c3, 3, &r_m);
        o = c3[0], kc = c3[1], kf = c3[2];
        VZ_LOGD("[%s]MFIT(nref=1): r=%f, o=%f, s=[%f, %f]\n", (double)r_m, (double)o, (double)kc,
                (double)kf);
    }

    float box_len;
    std::memcpy(&box_len, &ds.f13, sizeof box_len);
    for (int32_t k = 0; k < n; k++) {
        a.ref[k] = in->data_ver >= 142 ? (float)ref_um[k] / 1000.0f : box_len * 10.0f;
        a.rd[k] = a.ref[k] + kc * a.nc[k] + kf * a.nf[k] + kr * a.ns[k];
        VZ_LOGT("[%s] dist/ref_dist: %f, %f\n", (double)a.d[k], (double)a.rd[k]);
    }
    float s_l = 0, o_l = 0, r_l = 0;
    vz_math_linear_LSR_f32(a.d, a.rd, n, &s_l, &o_l, &r_l);
    VZ_LOGD("[%s]LFIT (r=%f): o=%f, s=%f\n", (double)r_l, (double)o_l, (double)s_l);
    bool ok = finite3(s_l, o_l, 0.0f) && std::isfinite(o) && std::isfinite(kc) &&
              std::isfinite(kf) && std::isfinite(kr);
    if (!ok) {
        VZ_LOGE("[%s]global fit of the references not finite: s=%f, o=%f\n", (double)s_l,
                (double)o_l);
    } else {
        m->scale_um[slot] = (uint32_t)vz_f2i_trunc(s_l * 1000.0f);
        m->offset_mm[slot] = vz_f2i_trunc(imx_calib_reduce_offset(o_l, U));

        const float omega = (float)(8.0 * M_PI / (double)U);
        for (int32_t k = 0; k < n; k++) {
            a.v[k] = a.rd[k] - (s_l * a.d[k] + o_l);
            a.x[k] = std::sin(omega * a.rd[k]);
            a.x[n + k] = std::cos(omega * a.rd[k]);
        }
        float c3[3] = {}, r_s = 0;
        vz_math_multiple_linear_fit_f32(a.x, a.v, nullptr, n, c3, 3, &r_s);
        float amp = std::sqrt(c3[1] * c3[1] + c3[2] * c3[2]);
        float pha = std::atan2(c3[2], c3[1]);
        float ofs = c3[0];
        if (!finite3(amp, pha, ofs)) {
            VZ_LOGW("[%s]SFIT not finite: no cyclic correction\n");
            amp = pha = ofs = 0.0f;
        }
        m->sfit_amp[slot] = amp;
        m->sfit_omega[slot] = omega;
        m->sfit_pha[slot] = pha;
        m->sfit_ofs[slot] = ofs;
        VZ_LOGD("[%s]SFIT (r=%f): amp=%f, omega=%f, pha=%f, ofs=%f\n", (double)r_s, (double)amp,
                (double)omega, (double)pha, (double)ofs);
        if (!(r_m >= 0.9f) || !(r_l >= 0.9f) || !(r_s >= 0.6f))
            VZ_LOGW("[%s]Calib data may be wrong: r = (%f,%f,%f)\n", (double)r_m, (double)r_l,
                    (double)r_s);

        bool radial = ds.flag3 == 1;
        vz_calib_len_param_t lp;
        std::memset(&lp, 0, sizeof lp);
        if (radial) {
            if (row->ops && row->ops->lens_param_get &&
                row->ops->lens_param_get(row, &lp, w, h, 0) && lp.fx != 0 && lp.fy != 0) {
                VZ_LOGT("[%s]ref_dist convert to d with cx/cy/fx/fy: %.f/%.f/%.f/%.f\n", lp.cx,
                        lp.cy, lp.fx, lp.fy);
            } else {
                // Without the lens the ray lengths cannot be had: the axial
                // references stand in for them.
                VZ_LOGW("[%s]No lens param : cannot convert ref-dist back\n");
                radial = false;
            }
        }

        const float fb_o = imx_calib_reduce_offset(o_l, U);
        uint32_t bad = 0;
        for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w; x++) {
                const size_t px = (size_t)y * w + x;
                for (int32_t k = 0; k < n; k++) {
                    float v = (float)vz_rd_u16le(a.smp[k] + 2 * px);
                    if (a.e[k] > U / 2)
                        v -= 32768.0f;
                    else if (a.e[k] < -U / 2)
                        v += 32768.0f;
                    a.v[k] = v;
                }
                if (n > 2)
                    imx_calc_phase_unwrap(a.v, n);
                for (int32_t k = 0; k < n; k++) {
                    a.dist[k] = a.v[k] / 32768.0f * U;
                    float rk = a.ref[k];
                    if (radial) {
                        const double gx = ((double)x - lp.cx) * rk / lp.fx;
                        const double gy = ((double)y - lp.cy) * rk / lp.fy;
                        rk = (float)std::sqrt(gx * gx + gy * gy + (double)rk * rk);
                    }
                    a.rdp[k] = rk + kc * a.nc[k] + kf * a.nf[k];
                }
                float s = 0, of = 0, r = 0;
                vz_math_linear_LSR_f32(a.dist, a.rdp, n, &s, &of, &r);
                if (!(r >= 0.98f) || !std::isfinite(s) || !std::isfinite(of)) {
                    if (bad < 8)
                        VZ_LOGN2("[%s] bad blk[r=%d,c=%d]: r/s/ot: %f, %f, %f\n", (int)y, (int)x,
                                 (double)r, (double)s, (double)of);
                    bad++;
                    plane0[px] = s_l;
                    plane1[px] = fb_o;
                } else {
                    plane0[px] = s;
                    plane1[px] = imx_calib_reduce_offset(of, U);
                }
            }
        }
        if (bad)
            VZ_LOGN2("[%s] bad blk total cnt: %u\n", bad);
        *fb_scale = s_l;
        *fb_offset = fb_o;
    }

    std::free(a.nc), std::free(a.nf), std::free(a.ns), std::free(a.ref_mm), std::free(a.p);
    std::free(a.d), std::free(a.e), std::free(a.ref), std::free(a.rd), std::free(a.x);
    std::free(a.v), std::free(a.dist), std::free(a.rdp), std::free(a.smp), std::free(ref_um);
    return ok;
}

} // extern "C"
