// Lens parameter files: the text file of the 2-D undistortion map and the
// binary per-pixel lens model (also a block of a parameter file).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "calib/vz_param.h"
#include "calib/vz_param_check.h"

namespace {

// The model is one heap block of its bytes, placed 3 bytes into the
// allocation so that the float arrays behind the 225-byte header are
// 4-byte aligned and can be read as floats.
constexpr size_t kLead = 3;
static_assert((kLead + VZ_PARAM_LEN_HDR_SIZE) % 4 == 0, "arrays must be aligned");
static_assert(sizeof(vezor_param_len_bin_t) == VZ_PARAM_LEN_HDR_SIZE, "lens model header");

} // namespace

extern "C" {

int vezor_param_len_load_2d_file(vz_calib_len_param_t *out, const char *fname)
{
    if (!out || !fname)
        return 0;
    vz_calib_len_param_t p;
    std::memset(&p, 0, sizeof p);
    FILE *fp = std::fopen(fname, "r");
    if (!fp) {
        VZ_LOGT("[%s]%s Open failed\n", fname);
        VZ_LOGD("[%s] Load %s: skipped\n", fname);
        return 0;
    }
    int ok = 1;
    double *head[4] = {&p.cx, &p.cy, &p.fx, &p.fy};
    for (double *v : head) {
        if (std::fscanf(fp, "%lf", v) == EOF) {
            ok = 0;
            break;
        }
    }
    // Up to 16 more numbers; a token that is no number leaves its slot 0 and
    // stops the stream, so every later slot counts as a 0.
    int c = 0;
    while (ok && c < 16 && std::fscanf(fp, "%lf", &p.dcoef[c]) != EOF)
        c++;
    std::fclose(fp);
    if (ok && c < 2)
        ok = 0;
    if (ok) {
        const int iw = c - 2, ih = c - 1;
        const double vw = p.dcoef[iw], vh = p.dcoef[ih];
        const int32_t w = vz_d2i_trunc(vw), h = vz_d2i_trunc(vh);
        if (w < 1 || h < 1 || !(std::fabs(vw - (double)(float)w) <= 0.001) ||
            !(std::fabs(vh - (double)(float)h) <= 0.001)) {
            ok = 0;
        } else {
            p.dcoef[iw] = p.dcoef[ih] = 0.0;
            p.n_dcoef = (uint32_t)(c - 2);
            p.img_w = (uint32_t)w;
            p.img_h = (uint32_t)h;
        }
    }
    if (!ok) {
        VZ_LOGD("[%s] Load %s: skipped\n", fname);
        return 0;
    }
    VZ_LOGD("[%s] Load %s: cx/cy/fx/fy=%.3f/%.3f/%.3f/%.3f, img=%u x %u, n_dcoef=%d\n", fname, p.cx,
            p.cy, p.fx, p.fy, p.img_w, p.img_h, (int)p.n_dcoef);
    *out = p;
    return 1;
}

vezor_param_len_bin_t *vezor_param_len_load_bin_fp(FILE *fp)
{
    if (!fp)
        return nullptr;
    vezor_param_len_bin_t hdr;
    if (std::fread(&hdr, 1, sizeof hdr, fp) != sizeof hdr)
        return nullptr;
    uint64_t arrays = 0;
    const int chk = vz_param_len_bin_check(&hdr, vz_param_bytes_left(fp), &arrays);
    if (chk < 0) {
        const uint64_t expect = 220 + 4 * ((uint64_t)hdr.n_grad + hdr.n_reflect);
        VZ_LOGW("[%s]sz wrong: hdrsz=%d, expect=%d\n", (int)hdr.size, (int)(uint32_t)expect);
    }
    if (chk <= 0 || arrays > SIZE_MAX - kLead - sizeof hdr)
        return nullptr;
    uint8_t *base = (uint8_t *)std::malloc(kLead + sizeof hdr + (size_t)arrays);
    if (!base)
        return nullptr;
    uint8_t *m = base + kLead;
    if (std::fread(m + sizeof hdr, 1, (size_t)arrays, fp) != arrays) {
        std::free(base);
        return nullptr;
    }
    std::memcpy(m, &hdr, sizeof hdr);
    return (vezor_param_len_bin_t *)m;
}

vezor_param_len_bin_t *vezor_param_len_load_bin_file(const char *fname)
{
    if (!fname)
        return nullptr;
    FILE *fp = std::fopen(fname, "rb");
    if (!fp)
        VZ_LOGT("[%s]%s Open failed\n", fname);
    vezor_param_len_bin_t *m = fp ? vezor_param_len_load_bin_fp(fp) : nullptr;
    if (fp)
        std::fclose(fp);
    if (!m) {
        VZ_LOGD("[%s] Load %s: skipped\n", fname);
        return nullptr;
    }
    VZ_LOGD("[%s] Load %s: cx/cy/fx/fy=%.3f/%.3f/%.3f/%.3f, img=%u x %u, n_dcoef=%d, n_grad=%d, "
            "n_reflect=%d\n",
            fname, (double)m->cx, (double)m->cy, (double)m->fx, (double)m->fy, (unsigned)m->img_w,
            (unsigned)m->img_h, (int)m->n_dcoef, (int)m->n_grad, (int)m->n_reflect);
    return m;
}

void vezor_param_len_unload(vezor_param_len_bin_t *m)
{
    if (m)
        std::free((uint8_t *)m - kLead);
}

} // extern "C"
