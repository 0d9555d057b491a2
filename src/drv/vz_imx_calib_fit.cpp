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

float *farr(size_t n, const char *fn)
{
    return (float *)vz_xcalloc(n ? n : 1, sizeof(float), fn, -3);
}

// The n records and the working arrays of n entries, allocated once per
// mount.
struct Arrays {
    int32_t n;
    float *nc, *nf, *ns, *ref_mm, *p, *d, *e, *ref, *rd, *x, *v, *dist, *rdp;
    const uint8_t **smp;
    int32_t *ref_um;

    Arrays(int32_t count, const char *fn) : n(count)
    {
        nc = farr(n, fn), nf = farr(n, fn), ns = farr(n, fn), ref_mm = farr(n, fn);
        p = farr(n, fn), d = farr(n, fn), e = farr(n, fn), ref = farr(n, fn);
        rd = farr(n, fn), x = farr(3 * (size_t)n, fn), v = farr(n, fn), dist = farr(n, fn);
        rdp = farr(n, fn);
        smp = (const uint8_t **)vz_xcalloc((size_t)n, sizeof(uint8_t *), fn, -3);
        ref_um = (int32_t *)vz_xcalloc((size_t)n, sizeof(int32_t), fn, -3);
    }
    ~Arrays()
    {
        std::free(nc), std::free(nf), std::free(ns), std::free(ref_mm), std::free(p);
        std::free(d), std::free(e), std::free(ref), std::free(rd), std::free(x);
        std::free(v), std::free(dist), std::free(rdp), std::free(smp), std::free(ref_um);
    }
    Arrays(const Arrays &) = delete;
    Arrays &operator=(const Arrays &) = delete;
};

// Global distance model: d = o + kc Nc + kf Nf, and kr the fit's reference
// coefficient left in phase units (0 for a single reference); r is the
// goodness of its last fit.
struct Model {
    float o = 0, kc = 0, kf = 0, kr = 0, r = 0;
};

// A line from measured to reference distance: ref = o + s d.
struct Line {
    float s = 0, o = 0, r = 0;
};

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

// Reference distance, delay counters and samples of each record. Records
// that carry no counter at all are taken as coarse steps 0, 1, 2, ...
void read_records(Arrays &a, const uint8_t *payload, size_t rec_len, const char *fn)
{
    bool any_counter = false;
    for (int32_t k = 0; k < a.n; k++) {
        const uint8_t *r = payload + (size_t)k * rec_len;
        a.ref_um[k] = vz_rd_s32le(r);
        a.ns[k] = r[13];
        a.nf[k] = r[14];
        a.nc[k] = r[15];
        any_counter = any_counter || r[13] || r[14] || r[15];
        a.smp[k] = r + 20;
        a.ref_mm[k] = (float)(a.ref_um[k] / 1000);
    }
    if (!any_counter) {
        VZ_LOG_AS(fn, LOG_LEVEL_DEBUG, "DBG",
                  "[%s]No Ns/Nf/Nc in calib data: use default Nc=arange(%d)\n", a.n);
        for (int32_t k = 0; k < a.n; k++)
            a.nc[k] = (float)k;
    }
}

// Number of runs of equal reference distance, and in *m0 the number of
// records at the first one; older data holds one reference only.
int32_t count_groups(const Arrays &a, uint8_t data_ver, int32_t *m0)
{
    int32_t nref = 1;
    *m0 = 0;
    if (data_ver >= 142) {
        for (int32_t k = 1; k < a.n; k++)
            nref += a.ref_um[k] != a.ref_um[k - 1];
        for (int32_t k = 0; k < a.n; k++)
            *m0 += a.ref_um[k] == a.ref_um[0];
    }
    return nref;
}

// Mean phase of each record, unwrapped along the records, and the distance
// it measures.
void mean_distances(Arrays &a, uint32_t w, uint32_t h, bool centre, float U)
{
    for (int32_t k = 0; k < a.n; k++)
        a.p[k] = box_mean(a.smp[k], w, h, centre);
    if (a.n > 2)
        imx_calc_phase_unwrap(a.p, a.n);
    for (int32_t k = 0; k < a.n; k++)
        a.d[k] = a.p[k] / 32768.0f * U;
}

// The counters' model over the m0 records of the first reference predicts
// every record; one whose error exceeds half a range wrapped, and its phase
// and distance move by a range (e keeps the error for the per-pixel pass).
void unwrap_by_first_group(Arrays &a, int32_t m0, float U, Model &md, const char *fn)
{
    int32_t j = 0;
    for (int32_t k = 0; k < a.n; k++) {
        if (a.ref_um[k] != a.ref_um[0])
            continue;
        a.x[j] = a.nc[k];
        a.x[m0 + j] = a.nf[k];
        a.v[j] = a.d[k];
        j++;
    }
    float c3[3] = {};
    vz_math_multiple_linear_fit_f32(a.x, a.v, nullptr, m0, c3, 3, &md.r);
    VZ_LOG_AS(fn, LOG_LEVEL_DEBUG, "DBG", "[%s]MFIT(nref=1, 1st): r=%f, o=%f, s=[%f, %f]\n",
              (double)md.r, (double)c3[0], (double)c3[1], (double)c3[2]);
    for (int32_t k = 0; k < a.n; k++) {
        a.e[k] = a.d[k] - a.ref_mm[k] - (c3[0] + c3[1] * a.nc[k] + c3[2] * a.nf[k]);
        if (a.e[k] > U / 2) {
            a.p[k] -= 32768.0f;
            a.d[k] -= U;
        } else if (a.e[k] < -U / 2) {
            a.p[k] += 32768.0f;
            a.d[k] += U;
        }
    }
}

// Several references: the phases against both counters and the reference
// distance, converted to mm but for the reference's own coefficient.
Model fit_model_groups(Arrays &a, int32_t nref, int32_t m0, float U, const char *fn)
{
    Model md;
    unwrap_by_first_group(a, m0, U, md, fn);
    const int32_t n = a.n;
    std::memcpy(a.x, a.nc, sizeof(float) * (size_t)n);
    std::memcpy(a.x + n, a.nf, sizeof(float) * (size_t)n);
    std::memcpy(a.x + 2 * (size_t)n, a.ref_mm, sizeof(float) * (size_t)n);
    float c4[4] = {};
    vz_math_multiple_linear_fit_f32(a.x, a.p, nullptr, n, c4, 4, &md.r);
    md.o = c4[0] * U / 32768.0f;
    md.kc = c4[1] * U / 32768.0f;
    md.kf = c4[2] * U / 32768.0f;
    md.kr = c4[3];
    VZ_LOG_AS(fn, LOG_LEVEL_DEBUG, "DBG",
              "[%s]MFIT(nref=%d): r=%f, f=~%.2fMHz, o=%f,s=[%f, %f, %f]\n", nref, (double)md.r,
              c4[3] / 32768.0 * 1.49896224e8 / 1000, (double)md.o, (double)md.kc, (double)md.kf,
              (double)md.kr);
    return md;
}

// One reference: the distances against both counters.
Model fit_model_single(Arrays &a, const char *fn)
{
    Model md;
    std::memcpy(a.x, a.nc, sizeof(float) * (size_t)a.n);
    std::memcpy(a.x + a.n, a.nf, sizeof(float) * (size_t)a.n);
    float c3[3] = {};
    vz_math_multiple_linear_fit_f32(a.x, a.d, nullptr, a.n, c3, 3, &md.r);
    md.o = c3[0], md.kc = c3[1], md.kf = c3[2];
    VZ_LOG_AS(fn, LOG_LEVEL_DEBUG, "DBG", "[%s]MFIT(nref=1): r=%f, o=%f, s=[%f, %f]\n",
              (double)md.r, (double)md.o, (double)md.kc, (double)md.kf);
    return md;
}

// Each record's reference distance as the counters move it, and the global
// line from the measured distances to them.
Line fit_global_line(Arrays &a, const Model &md, const imx_fit_in_t *in, const char *fn)
{
    float box_len;
    std::memcpy(&box_len, &in->desc->f13, sizeof box_len);
    for (int32_t k = 0; k < a.n; k++) {
        a.ref[k] = in->data_ver >= 142 ? (float)a.ref_um[k] / 1000.0f : box_len * 10.0f;
        a.rd[k] = a.ref[k] + md.kc * a.nc[k] + md.kf * a.nf[k] + md.kr * a.ns[k];
        VZ_LOG_AS(fn, LOG_LEVEL_TRACE, "TRC", "[%s] dist/ref_dist: %f, %f\n", (double)a.d[k],
                  (double)a.rd[k]);
    }
    Line gl;
    vz_math_linear_LSR_f32(a.d, a.rd, a.n, &gl.s, &gl.o, &gl.r);
    VZ_LOG_AS(fn, LOG_LEVEL_DEBUG, "DBG", "[%s]LFIT (r=%f): o=%f, s=%f\n", (double)gl.r,
              (double)gl.o, (double)gl.s);
    return gl;
}

// The cyclic error the global line leaves, as a sine over the reference
// distance, into the slot; returns the fit's goodness.
float fit_cyclic(imx_calc_model_t *m, int slot, Arrays &a, const Line &gl, float U,
                 const char *fn)
{
    const int32_t n = a.n;
    const float omega = (float)(8.0 * M_PI / (double)U);
    for (int32_t k = 0; k < n; k++) {
        a.v[k] = a.rd[k] - (gl.s * a.d[k] + gl.o);
        a.x[k] = std::sin(omega * a.rd[k]);
        a.x[n + k] = std::cos(omega * a.rd[k]);
    }
    float c3[3] = {}, r_s = 0;
    vz_math_multiple_linear_fit_f32(a.x, a.v, nullptr, n, c3, 3, &r_s);
    float amp = std::sqrt(c3[1] * c3[1] + c3[2] * c3[2]);
    float pha = std::atan2(c3[2], c3[1]);
    float ofs = c3[0];
    if (!finite3(amp, pha, ofs)) {
        VZ_LOG_AS(fn, LOG_LEVEL_WARN, "WRN", "[%s]SFIT not finite: no cyclic correction\n");
        amp = pha = ofs = 0.0f;
    }
    m->sfit_amp[slot] = amp;
    m->sfit_omega[slot] = omega;
    m->sfit_pha[slot] = pha;
    m->sfit_ofs[slot] = ofs;
    VZ_LOG_AS(fn, LOG_LEVEL_DEBUG, "DBG", "[%s]SFIT (r=%f): amp=%f, omega=%f, pha=%f, ofs=%f\n",
              (double)r_s, (double)amp, (double)omega, (double)pha, (double)ofs);
    return r_s;
}

// The lens at the calibration size, when the references are radial and the
// driver has one; true when the references are to be taken as radial.
bool radial_lens(vezor_drv_t *row, const calib_drnu_desc_t &ds, vz_calib_len_param_t *lp,
                 const char *fn)
{
    std::memset(lp, 0, sizeof *lp);
    if (ds.flag3 != 1)
        return false;
    if (row->ops && row->ops->lens_param_get &&
        row->ops->lens_param_get(row, lp, ds.w, ds.h, 0) && lp->fx != 0 && lp->fy != 0) {
        VZ_LOG_AS(fn, LOG_LEVEL_TRACE, "TRC",
                  "[%s]ref_dist convert to d with cx/cy/fx/fy: %.f/%.f/%.f/%.f\n", lp->cx, lp->cy,
                  lp->fx, lp->fy);
        return true;
    }
    // Without the lens the ray lengths cannot be had: the axial references
    // stand in for them.
    VZ_LOG_AS(fn, LOG_LEVEL_WARN, "WRN", "[%s]No lens param : cannot convert ref-dist back\n");
    return false;
}

// The line of pixel (x, y) of a w-wide image from its measured distances
// to its references (radial through lens, axial when lens is null).
Line fit_pixel(Arrays &a, const Model &md, float U, uint32_t w, uint32_t x, uint32_t y,
               const vz_calib_len_param_t *lens)
{
    const size_t px = (size_t)y * w + x;
    for (int32_t k = 0; k < a.n; k++) {
        float v = (float)vz_rd_u16le(a.smp[k] + 2 * px);
        if (a.e[k] > U / 2)
            v -= 32768.0f;
        else if (a.e[k] < -U / 2)
            v += 32768.0f;
        a.v[k] = v;
    }
    if (a.n > 2)
        imx_calc_phase_unwrap(a.v, a.n);
    for (int32_t k = 0; k < a.n; k++) {
        a.dist[k] = a.v[k] / 32768.0f * U;
        float rk = a.ref[k];
        if (lens) {
            const double gx = ((double)x - lens->cx) * rk / lens->fx;
            const double gy = ((double)y - lens->cy) * rk / lens->fy;
            rk = (float)std::sqrt(gx * gx + gy * gy + (double)rk * rk);
        }
        a.rdp[k] = rk + md.kc * a.nc[k] + md.kf * a.nf[k];
    }
    Line l;
    vz_math_linear_LSR_f32(a.dist, a.rdp, a.n, &l.s, &l.o, &l.r);
    return l;
}

// Every pixel's line into the planes (slope, offset reduced into the
// range); a pixel without a good line takes the global one, offset fb_o.
void fit_pixels(Arrays &a, const Model &md, const Line &gl, float fb_o, float U, uint32_t w,
                uint32_t h, const vz_calib_len_param_t *lens, float *plane0, float *plane1,
                const char *fn)
{
    uint32_t bad = 0;
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            const size_t px = (size_t)y * w + x;
            const Line l = fit_pixel(a, md, U, w, x, y, lens);
            if (!(l.r >= 0.98f) || !std::isfinite(l.s) || !std::isfinite(l.o)) {
                if (bad < 8)
                    VZ_LOG_AS(fn, LOG_LEVEL_NOTICE2, "DBG",
                              "[%s] bad blk[r=%d,c=%d]: r/s/ot: %f, %f, %f\n", (int)y, (int)x,
                              (double)l.r, (double)l.s, (double)l.o);
                bad++;
                plane0[px] = gl.s;
                plane1[px] = fb_o;
            } else {
                plane0[px] = l.s;
                plane1[px] = imx_calib_reduce_offset(l.o, U);
            }
        }
    }
    if (bad)
        VZ_LOG_AS(fn, LOG_LEVEL_NOTICE2, "DBG", "[%s] bad blk total cnt: %u\n", bad);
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
    // The fit is a step of a mount and logs under the mount's name.
    const char *fn = in->fn ? in->fn : __func__;
    imx_calc_model_t *m = ((imx_priv_t *)row->priv)->calc_model;
    const calib_drnu_desc_t &ds = *in->desc;
    const int slot = in->slot;
    const float U = in->range;

    Arrays a(ds.nref, fn);
    read_records(a, in->payload, 20 + 2 * (size_t)ds.w * ds.h, fn);
    int32_t m0 = 0;
    const int32_t nref = count_groups(a, in->data_ver, &m0);
    mean_distances(a, ds.w, ds.h, ds.flag3 == 1, U);
    const Model md = nref > 1 ? fit_model_groups(a, nref, m0, U, fn) : fit_model_single(a, fn);
    const Line gl = fit_global_line(a, md, in, fn);
    if (!(finite3(gl.s, gl.o, 0.0f) && std::isfinite(md.o) && std::isfinite(md.kc) &&
          std::isfinite(md.kf) && std::isfinite(md.kr))) {
        VZ_LOG_AS(fn, LOG_LEVEL_ERROR, "ERR",
                  "[%s]global fit of the references not finite: s=%f, o=%f\n", (double)gl.s,
                  (double)gl.o);
        return false;
    }
    m->scale_um[slot] = (uint32_t)vz_f2i_trunc(gl.s * 1000.0f);
    m->offset_mm[slot] = vz_f2i_trunc(imx_calib_reduce_offset(gl.o, U));

    const float r_s = fit_cyclic(m, slot, a, gl, U, fn);
    if (!(md.r >= 0.9f) || !(gl.r >= 0.9f) || !(r_s >= 0.6f))
        VZ_LOG_AS(fn, LOG_LEVEL_WARN, "WRN", "[%s]Calib data may be wrong: r = (%f,%f,%f)\n",
                  (double)md.r, (double)gl.r, (double)r_s);

    vz_calib_len_param_t lp;
    const bool radial = radial_lens(row, ds, &lp, fn);
    const float fb_o = imx_calib_reduce_offset(gl.o, U);
    fit_pixels(a, md, gl, fb_o, U, ds.w, ds.h, radial ? &lp : nullptr, plane0, plane1, fn);
    *fb_scale = gl.s;
    *fb_offset = fb_o;
    return true;
}

} // extern "C"
