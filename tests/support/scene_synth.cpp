/*
 * Implements the synthesizer's error model and the EPC layouts. A Scene holds each pixel's true
 * distance, and a CameraError, randomised per pixel from a seed, defines how the camera misreads
 * it. raw_distance_mm inverts wiggle, per-pixel slope and offset and adds drift to get what the
 * camera measures. epc_frame turns that into quantised DCS samples in the sensor's raw row order.
 * The DRNU and temperature blocks encode the same CameraError, and frame and table must share the
 * binned setting, since both reorder rows through epc_raw_row.
 */
#include "scene_synth.h"

#include <cstring>
#include <random>
#include <stdexcept>

namespace vzt {
namespace synth {

Scene Scene::plane(uint32_t w, uint32_t h, double d_mm, double amp, double gx, double gy)
{
    Scene s;
    s.w = w;
    s.h = h;
    s.amp_all = amp;
    s.dist_mm.resize((size_t)w * h);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            s.dist_mm[(size_t)y * w + x] = d_mm + gx * x + gy * y;
    return s;
}

void CameraError::randomise(uint32_t w, uint32_t h, double ds, double dof, uint32_t seed)
{
    // The fixed seed makes the maps reproducible; each pixel draws its slope, then its offset, so
    // changing the draw order changes every value. E.g. gslope 1.03 with ds 0.02 gives slopes
    // within 1.0094 .. 1.0506.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> us(-ds, ds), uo(-dof, dof);
    slope.resize((size_t)w * h);
    offset.resize((size_t)w * h);
    for (size_t i = 0; i < slope.size(); i++) {
        slope[i] = gslope * (1.0 + us(rng));
        offset[i] = goffset + uo(rng);
    }
}

namespace {

// Means of the bx x by blocks of a w-wide image-order map over a window.
std::vector<double> block_means(const std::vector<double> &v, uint32_t w, uint32_t x0, uint32_t y0,
                                uint32_t cw, uint32_t ch, uint32_t bx, uint32_t by)
{
    std::vector<double> out((size_t)cw * ch);
    for (uint32_t k = 0; k < ch; k++)
        for (uint32_t j = 0; j < cw; j++) {
            double s = 0.0;
            for (uint32_t y = y0 + k * by; y < y0 + (k + 1) * by; y++)
                for (uint32_t x = x0 + j * bx; x < x0 + (j + 1) * bx; x++)
                    s += v.at((size_t)y * w + x);
            out[(size_t)k * cw + j] = s / (bx * by);
        }
    return out;
}

} // namespace

Scene Scene::window(uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch, uint32_t bx,
                    uint32_t by) const
{
    // The sums are taken in size_t, so a large cw * bx cannot wrap past the check.
    if ((x0 + (size_t)cw * bx) > w || (y0 + (size_t)ch * by) > h)
        throw std::invalid_argument("window outside the scene");
    Scene s = *this;
    s.w = cw;
    s.h = ch;
    s.dist_mm = block_means(dist_mm, w, x0, y0, cw, ch, bx, by);
    if (!amp.empty())
        s.amp = block_means(amp, w, x0, y0, cw, ch, bx, by);
    return s;
}

// CameraError holds no size, so w is the width of the full image its maps are laid out for.
CameraError CameraError::window(uint32_t w, uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch,
                                uint32_t bx, uint32_t by) const
{
    CameraError e = *this;
    if (!slope.empty())
        e.slope = block_means(slope, w, x0, y0, cw, ch, bx, by);
    if (!offset.empty())
        e.offset = block_means(offset, w, x0, y0, cw, ch, bx, by);
    return e;
}

double raw_distance_mm(const CameraError &e, size_t i, double true_mm, double drift)
{
    // The wiggle correction true = d + A sin(W d + P) + O, solved for d by
    // the contraction d <- true - O - A sin(W d + P) (|A W| < 1 for any
    // physical wiggle of a few millimetres over metres).
    double d = true_mm - e.wig_ofs;
    if (e.wig_amp != 0.0) {
        // With |A W| < 0.9, each step shrinks the error by at least 0.9, tenfold every 22 steps,
        // so 200 steps leave under 1e-9 of the first guess's error.
        if (std::fabs(e.wig_amp * e.wig_omega) >= 0.9)
            throw std::invalid_argument("wiggle too steep to invert");
        for (int it = 0; it < 200; it++)
            d = true_mm - e.wig_ofs - e.wig_amp * std::sin(e.wig_omega * d + e.wig_pha);
    }
    // Inverts the per-pixel correction true = slope raw + offset, then adds drift in raw mm; e.g.
    // 1500 mm with offset -120 and slope 1.03 reads 1620 / 1.03 = 1572.8 mm.
    return (d - e.pix_offset(i)) / e.pix_slope(i) + drift;
}

double raw_phase_units(const CameraError &e, size_t i, double true_mm, double range, double drift)
{
    // One range is 32768 units, e.g. half the range gives 16384.
    return raw_distance_mm(e, i, true_mm, drift) / range * 32768.0;
}

double drift_mm(const CameraError &e, const Capture &c)
{
    // Temperature drift is given per ten units of each temperature; e.g. drift_cb_mm 2 with tcb 10
    // above ref_cb adds 2 mm. A zero c.fps leaves out the frame-rate term.
    double d = e.drift_cb_mm * (c.tcb - e.ref_cb) / 10.0 + e.drift_ib_mm * (c.tib - e.ref_ib) / 10.0;
    if (c.fps)
        d += e.drift_fps_mm * ((double)c.fps - e.ref_fps);
    return d;
}

uint16_t quantise12(double v)
{
    // The negated test also sends NaN to 0; in-range values round half away from zero.
    if (!(v > 0.0))
        return 0;
    if (v >= 4095.0)
        return 4095;
    return (uint16_t)std::lround(v);
}

uint32_t epc_raw_row(uint32_t image_row, uint32_t h)
{
    // The top half of the image goes to even raw rows, nearest the middle first, and the bottom
    // half to odd rows; for h = 240, image rows 119, 0, 120 and 239 go to raw rows 0, 238, 1 and
    // 239.
    return image_row < h / 2 ? 2 * (h / 2 - 1 - image_row) : 2 * (image_row - h / 2) + 1;
}

namespace {

uint32_t planes_of(uint16_t format)
{
    switch (format) {
    case FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2:
        return 2;
    case FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4:
        return 4;
    case FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1:
    case FRAME_FMT_PHASE:
        return 1;
    default:
        throw std::invalid_argument("not an EPC distance layout");
    }
}

} // namespace

int epc_dcs_of(uint16_t format, uint32_t raw_row, uint32_t plane)
{
    // Row-pair layouts measure one phase pair in raw rows 4m, 4m+1 and the
    // pair a quarter period later in rows 4m+2, 4m+3.
    const bool second = (raw_row & 3) >= 2;
    // E.g. raw row 6 is in the second pair, so plane 1 of the two-plane layout reads sample 3.
    switch (format) {
    case FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2:
        return (plane ? 2 : 0) + (second ? 1 : 0); // D = plane 1 - plane 0 = I or Q
    case FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1:
    case FRAME_FMT_PHASE:
        return second ? 1 : 0; // 2048 - D_0 = -A cos, 2048 - D_1 = -A sin
    default:
        return (int)plane;
    }
}

EpcFrame epc_frame(const Scene &s, const CameraError &e, const EpcLayout &l, const Capture &c)
{
    if (s.dist_mm.size() != (size_t)s.w * s.h)
        throw std::invalid_argument("scene size");
    EpcFrame f;
    f.planes = planes_of(l.format);
    const size_t n = (size_t)s.w * s.h;
    f.raw.assign(f.planes * n, 0);
    const bool single_ended = f.planes == 1;
    // Single-plane layouts sit on a fixed 2048 offset instead of the scene's background.
    const double b = single_ended ? 2048.0 : s.bg;
    const double range = range_mm(c.freq);
    const double drift = drift_mm(e, c);
    std::mt19937 rng(c.seed);
    // A positive sigma is always passed, as the distribution needs one. It is drawn from only when
    // c.noise > 0, in pixel then plane order, so a seed always gives the same noise.
    std::normal_distribution<double> noise(0.0, c.noise > 0 ? c.noise : 1.0);
    for (uint32_t y = 0; y < s.h; y++) {
        const uint32_t r = l.binned ? y : epc_raw_row(y, s.h);
        const double gain = l.hdr && (r & 3) >= 2 ? l.hdr_gain : 1.0;
        for (uint32_t x = 0; x < s.w; x++) {
            // i indexes the scene and the error in image order, and o indexes the output in raw
            // row order.
            const size_t i = (size_t)y * s.w + x, o = (size_t)r * s.w + x;
            const double phi =
                2.0 * M_PI * raw_phase_units(e, i, s.dist_mm[i], range, drift) / 32768.0;
            for (uint32_t p = 0; p < f.planes; p++) {
                double v = dcs_sample(b, s.amplitude(i) * gain, phi, epc_dcs_of(l.format, r, p));
                if (c.noise > 0)
                    v += noise(rng);
                const uint16_t q = quantise12(v);
                // Binned frames keep image row order and carry the 12-bit value in the top of each
                // 16-bit word.
                f.raw[p * n + o] = l.binned ? (uint16_t)(q << 4) : q;
            }
        }
    }
    const uint32_t bytes = (uint32_t)(f.raw.size() * 2);
    std::memset(&f.info, 0, sizeof f.info);
    f.info.frame_size = bytes;
    f.info.frame_format = l.format;
    f.info.frame_idx = c.frame_idx;
    f.info.width = s.w;
    f.info.height = s.h;
    f.info.depth = (uint8_t)(bytes / n);
    f.info.temp0 = c.tcb;
    f.info.temp1 = c.tib;
    std::memset(&f.desc, 0, sizeof f.desc);
    f.desc.frame_size = bytes;
    f.desc.frame_idx = c.frame_idx;
    f.desc.frame_format = l.format;
    f.desc.fmt.lo.width = (uint16_t)s.w;
    f.desc.fmt.lo.height = (uint16_t)s.h;
    f.desc.fmt.lo.cb_temp = c.tcb;
    f.desc.fmt.lo.ib_temp = c.tib;
    return f;
}

std::vector<float> epc_drnu_table(const CameraError &e, uint32_t w, uint32_t h, bool binned)
{
    const size_t n = (size_t)w * h;
    std::vector<float> t(2 * n);
    for (uint32_t y = 0; y < h; y++) {
        // Uses the frame's row mapping, so entry r * w + x corrects the raw sample at the same
        // place.
        const size_t r = binned ? y : epc_raw_row(y, h);
        for (uint32_t x = 0; x < w; x++) {
            const size_t i = (size_t)y * w + x;
            t[r * w + x] = (float)e.pix_slope(i);
            t[n + r * w + x] = (float)e.pix_offset(i);
        }
    }
    return t;
}

Buf epc_drnu_block(const CameraError &e, uint32_t freq, uint32_t w, uint32_t h, bool binned)
{
    DrnuDesc d;
    d.freq = freq;
    d.w = w;
    d.h = h;
    d.t1 = e.ref_cb;
    d.t2 = e.ref_ib;
    d.fps = e.ref_fps;
    const float wig[4] = {(float)e.wig_amp, (float)e.wig_omega, (float)e.wig_pha,
                          (float)e.wig_ofs};
    // The global slope is stored in thousandths and the offset in whole mm: 1.03 and -120 become
    // 1030 and -120.
    return drnu_table_data(d, true, (int32_t)std::lround(e.gslope * 1000.0),
                           (int32_t)std::lround(e.goffset), epc_drnu_table(e, w, h, binned), wig);
}

Buf epc_temp_block(const CameraError &e, uint32_t freq)
{
    // Phase units of freq per degree: coefficients 2 and 3 are the ones the
    // correction reads, 0 and 1 repeat them; 4 is per 10 frames/s.
    const double k = 32768.0 / range_mm(freq);
    TempDesc t;
    t.freq = freq;
    t.fps = e.ref_fps;
    const std::vector<float> co = {(float)(e.drift_cb_mm * k), (float)(e.drift_ib_mm * k),
                                   (float)(e.drift_cb_mm * k), (float)(e.drift_ib_mm * k),
                                   (float)(e.drift_fps_mm * k * 10.0), 0.0f};
    return temp_coef_data(t, co);
}

} // namespace synth
} // namespace vzt
