// Point clouds of a device's distance images: the lens of the caller or of
// the chip driver, the driver's per-pixel correction, and the fourth
// channel (distance, its colour, or the gray image's colour).
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "algo/vz_pcl.h"
#include "base/vz_conv.h"
#include "base/vz_log.h"
#include "base/vz_util.h"
#include "calib/vz_param.h"
#include "vz_dev_priv.h"
#include "vz_drv_call.h"
#include "vz_frame.h"

namespace {

constexpr size_t k_len_bin_header = 225; // the per-pixel plane follows it

// The per-pixel correction for a w x h image from the driver's lens model:
// its plane as is, or every (mw / w)-th column and (mh / h)-th row of a
// larger model. Empty when the switch is off, there is no model, or its
// size is not a whole multiple of the image's.
std::vector<float> correction_of(vezor_dev_priv_t *p, int w, int h)
{
    std::vector<float> t;
    if (!(p->lens_sw.load() & VZ_LENS_SW_3D))
        return t;
    const vezor_param_len_bin_t *m = vz_drv_len_bin_param_get(p);
    if (!m)
        return t;
    const uint64_t mw = m->img_w, mh = m->img_h, n_grad = m->n_grad;
    if (mw < (uint64_t)w || mh < (uint64_t)h || mw % (uint64_t)w || mh % (uint64_t)h)
        return t;
    if (n_grad < mw * mh) { // the loader accepts fewer elements than one plane
        VZ_LOGW("[%s]lens model %ux%u holds %u of its per-pixel values: not used\n",
                (unsigned)mw, (unsigned)mh, (unsigned)n_grad);
        return t;
    }
    const uint64_t sx = mw / (uint64_t)w, sy = mh / (uint64_t)h;
    // The plane starts at an odd byte offset: read it value by value.
    const uint8_t *plane = reinterpret_cast<const uint8_t *>(m) + k_len_bin_header;
    try {
        t.resize((size_t)w * (size_t)h);
    } catch (const std::bad_alloc &) {
        VZ_LOGE("[%s]malloc failed\n");
        return t;
    }
    for (uint64_t y = 0; y < (uint64_t)h; y++)
        for (uint64_t x = 0; x < (uint64_t)w; x++)
            t[y * (uint64_t)w + x] = vz_rd_f32le(plane + 4 * (y * sy * mw + x * sx));
    return t;
}

// An image of at least w x h values; false with an ERROR line otherwise.
bool image_ok(const float *img, int len, int w, int h)
{
    if (img && w >= 1 && h >= 1 && (uint64_t)w * (uint64_t)h <= (uint64_t)(len > 0 ? len : 0))
        return true;
    VZ_LOGE("[%s]wrong image: %p, len %d for %dx%d\n", static_cast<const void *>(img), len, w, h);
    return false;
}

// The public point-cloud calls: checks, then body(fourth) counted as a call
// in progress, whose fourth-channel words (or null) go to the points of the
// device's distance kind.
template <class F>
int public_pcl(const char *fn, vezor_dev_t *dev, float *pcl, int pcl_len, const float *dist,
               int dist_len, int w, int h, const vezor_len_param_t *lens, F fourth_of)
{
    vz_dev_api_scope in(dev, fn);
    vezor_dev_priv_t *p = in.priv();
    if (!p || !image_ok(dist, dist_len, w, h))
        return 0;
    std::vector<uint32_t> fourth;
    if (!fourth_of(fourth))
        return 0;
    return _vezor_frame_get_pcl_ex(dev, pcl, pcl_len, dist, true,
                                   fourth.empty() ? nullptr : fourth.data(), false,
                                   (p->lens_sw.load() & VZ_LENS_SW_Z) != 0, w, h, lens);
}

// Packed RGB32 colours of an image, as float values, for the fourth channel.
bool colours_of(const float *src, int n, float min, float max, const vezor_cmap_cfg_t *cfg,
                std::vector<uint32_t> &fourth)
{
    std::vector<uint32_t> packed;
    std::vector<float> values;
    try {
        packed.resize((size_t)n);
        values.resize((size_t)n);
        fourth.resize((size_t)n);
    } catch (const std::bad_alloc &) {
        VZ_LOGE("[%s]malloc failed\n");
        return false;
    }
    uint8_t *bytes = reinterpret_cast<uint8_t *>(packed.data());
    if (vezor_cmap_dist_f32_to_RGB(bytes, n * 4, src, n, VEZOR_CMAP_OUTFMT_RGB32, min, max, cfg) !=
        n)
        return false;
    for (int i = 0; i < n; i++)
        packed[i] = vz_rd_u32le(bytes + 4 * (size_t)i);
    vz_conv_u32_f32(values.data(), packed.data(), n, 1.0f);
    std::memcpy(fourth.data(), values.data(), (size_t)n * sizeof(float)); // the values' bits
    return true;
}

} // namespace

int _vezor_frame_get_pcl_ex(vezor_dev_t *dev, float *out, int out_len, const void *dist,
                            bool is_f32, const uint32_t *fourth, bool z_only, bool dist_is_z,
                            int w, int h, const vezor_len_param_t *lens)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    if (!p || !out || !dist || w < 1 || h < 1)
        return 0;
    const uint64_t per = z_only ? 1 : (fourth ? 4 : 3);
    const uint64_t n = (uint64_t)w * (uint64_t)h;
    if (out_len < 0 || n * per > (uint64_t)out_len) {
        VZ_LOGE("[%s]Pcl output buffer too small: only %u floats, needs %u x %u floats\n",
                (unsigned)out_len, (unsigned)n, (unsigned)per);
        return 0;
    }
    float intr[4];
    if (lens) {
        intr[0] = lens->cx;
        intr[1] = lens->cy;
        intr[2] = lens->fx;
        intr[3] = lens->fy;
    } else {
        vz_calib_len_param_t m;
        std::memset(&m, 0, sizeof m);
        if (!vz_drv_lens_param_get(p, &m, (uint32_t)w, (uint32_t)h)) {
            VZ_LOGE("[%s]Cannot generate PCL: no lens parameter in driver.\n");
            return 0;
        }
        intr[0] = (float)m.cx;
        intr[1] = (float)m.cy;
        intr[2] = (float)m.fx;
        intr[3] = (float)m.fy;
    }
    const std::vector<float> t = correction_of(p, w, h);
    const float *corr = t.empty() ? nullptr : t.data();
    int rc = is_f32 ? vz_pcl_get_xyzd_f32(out, static_cast<const float *>(dist), corr, w, h, intr,
                                          fourth, z_only, dist_is_z)
                    : vz_pcl_get_xyzd_u16(out, static_cast<const uint16_t *>(dist), corr, w, h,
                                          intr, fourth, z_only, dist_is_z);
    if (rc != 0) {
        VZ_LOGE("[%s]point computation failed: %d\n", rc);
        return 0;
    }
    return (int)n;
}

int vezor_frame_get_pcl(vezor_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                        int dist_len, int w, int h, const vezor_len_param_t *lens)
{
    return public_pcl(__func__, dev, pcl, pcl_len, dist, dist_len, w, h, lens,
                      [](std::vector<uint32_t> &) { return true; });
}

int vezor_frame_get_pcl_xyzd(vezor_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                             int dist_len, int w, int h, bool color, float min, float max,
                             const vezor_len_param_t *lens)
{
    return public_pcl(__func__, dev, pcl, pcl_len, dist, dist_len, w, h, lens,
                      [&](std::vector<uint32_t> &fourth) {
                          const int n = w * h;
                          if (color)
                              return colours_of(dist, n, min, max, nullptr, fourth);
                          try {
                              fourth.resize((size_t)n);
                          } catch (const std::bad_alloc &) {
                              VZ_LOGE("[%s]malloc failed\n");
                              return false;
                          }
                          std::memcpy(fourth.data(), dist, (size_t)n * sizeof(float));
                          return true;
                      });
}

int vezor_frame_get_pcl_xyzi(vezor_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                             int dist_len, const float *gray, int gray_len, int w, int h,
                             int16_t ir_balance, const vezor_len_param_t *lens)
{
    vz_dev_api_scope in(dev, __func__);
    if (!in.entered() || !image_ok(gray, gray_len, w, h))
        return 0;
    if (ir_balance < -1024 || ir_balance > 1024) {
        VZ_LOGE("[%s] wrong ir_balance value: %d\n", (int)ir_balance);
        return 0;
    }
    return public_pcl(__func__, dev, pcl, pcl_len, dist, dist_len, w, h, lens,
                      [&](std::vector<uint32_t> &fourth) {
                          const vezor_cmap_cfg_t gray_map = {VEZOR_CMAP_GRAY, 0};
                          const float top = (float)((1044 - ir_balance) * 2);
                          return colours_of(gray, w * h, 0.0f, top, &gray_map, fourth);
                      });
}
