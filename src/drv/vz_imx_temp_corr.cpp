// Temperature, frame-rate and integration-time correction of the IMX570
// phase, in phase units (32768 = one unambiguous range).
//
// The rounding is fixed: products in float, each divided by 10 in double,
// the running sum rounded to float after every addition; calibrations were
// fitted against exactly these values.
#include <cmath>

#include "base/vz_log.h"
#include "vz_imx.h"

namespace {

// sum + term / 10, the term a float product, the sum kept in float.
float add_tenth(float sum, double term)
{
    return (float)((double)sum + term / 10.0);
}

} // namespace

extern "C" {

float _imx_calc_get_temp_corr_phase(imx_priv_t *pv, int32_t slot)
{
    if (!pv || !pv->calc_model || slot < 0 || slot > 1)
        return 0.0f;
    const imx_calc_model_t *m = pv->calc_model;
    // The coefficients are millimetres fitted at the slot's own frequency:
    // slot 1 of a pair converts them with its own range, not slot 0's.
    const uint32_t range = pv->freq1 == 0 ? pv->unamb_range
                           : slot == 0    ? pv->unamb_range0
                                          : pv->unamb_range1;
    const float U = (float)range;
    if (U == 0.0f)
        return 0.0f; // no range, no phase: the kernels refuse such a frame
    const float *T = m->temp_coef[slot];
    const float k_cb = T[2] * 32768.0f / U;
    const float k_fps = (T[4] / 10.0f) * 32768.0f / U;
    int32_t fps = (int32_t)pv->fps;
    if (pv->freq1 != 0) {
        fps *= 2;
        if (fps > 30)
            fps = 30;
    }
    const int32_t fps_ref = (m->drnu_desc.fps >= 1 && m->drnu_desc.fps <= 30) ? m->drnu_desc.fps
                                                                              : 10;
    const int32_t tcb = pv->temp_cb, tib = pv->temp_ib;
    const int32_t cb_ref = m->temp_cb_ref, ib_ref = m->temp_ib_ref;
    float corr = 0.0f, k_ib = 0.0f, q = 0.0f;
    if (pv->temp_model_flags[0] == 0) {
        corr = (float)((double)((float)(tcb - cb_ref) * k_cb) / 10.0);
    } else {
        k_ib = T[3] * 32768.0f / U;
        if (tcb < 0) {
            corr = add_tenth(corr, (double)(2.0f * k_cb * (float)tcb));
            corr = add_tenth(corr, (double)(2.0f * k_ib * (float)tib));
            corr = add_tenth(corr, 2.5 * (double)k_cb * -200.0);
            corr = add_tenth(corr, 2.5 * (double)k_ib * -200.0);
            corr = add_tenth(corr, (double)(k_cb * (float)(200 - cb_ref)));
            corr = add_tenth(corr, (double)(k_ib * (float)(200 - ib_ref)));
        } else if (tcb < 200) {
            corr = add_tenth(corr, (double)(2.0f * k_cb * (float)(tcb - 200)));
            corr = add_tenth(corr, (double)(2.0f * k_ib * (float)(tib - 200)));
            corr = add_tenth(corr, (double)(k_cb * (float)(200 - cb_ref)));
            corr = add_tenth(corr, (double)(k_ib * (float)(200 - ib_ref)));
        } else {
            corr = add_tenth(corr, (double)(k_cb * (float)(tcb - cb_ref)));
            corr = add_tenth(corr, (double)(k_ib * (float)(tib - ib_ref)));
        }
        if (fps > 0)
            corr += (float)(fps - fps_ref) * k_fps;
        const uint32_t intg = pv->intg_time;
        if (intg >= 1 && intg <= 599) {
            // An integer division, as the calibrations were fitted with it.
            const float t = (float)(100 / intg);
            q = ((T[9] * t + T[8]) * t * t) + T[7] * t + T[6];
            if (q >= 0.0f)
                corr += 32768.0f * q / U;
        }
    }
    const uint32_t tfps = m->temp_desc[slot].fps ? m->temp_desc[slot].fps : 30;
    VZ_LOG_AS("_calc_get_temp_corr_phase", LOG_LEVEL_TRACE, "TRC",
              "[%s]Tcb=%d[%d],Tib=%d[%d],fps=%d[%d/%d],intg=%d[%d],[cb:%.0f/%.1f,ib:%.0f/%.1f;fps:"
              "%.0f/%.1f] => tcorr: %.0f/%.1fmm(dmax=%u, intg_err=%.1f)\n",
              tcb, cb_ref, tib, ib_ref, fps, fps_ref, (int)tfps, (int)pv->intg_time,
              (int)m->temp_desc[slot].intg, (double)k_cb, (double)(k_cb * U / 32768.0f),
              (double)k_ib, (double)(k_ib * U / 32768.0f), (double)k_fps,
              (double)(k_fps * U / 32768.0f), (double)corr, (double)(corr * U / 32768.0f), (unsigned)range,
              (double)q);
    return corr;
}

} // extern "C"
