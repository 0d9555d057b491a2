/*
 * Produces IMX570 test data from a Scene and a CameraError. imx_phi turns each pixel's true
 * distance into the wrapped phase the erring camera would read. The frame writers turn that phase
 * into DCS samples or packed x, y planes, each plane after its own meta block. The block writers
 * encode the same error as calibration data, so frames and blocks for one camera must be built
 * from the same CameraError.
 */
#include "scene_imx.h"

#include <cmath>

namespace vzt {
namespace synth {

namespace {

int32_t clamp_round(double v, int32_t lo, int32_t hi)
{
    // Rounds with the current rounding mode (ties to even by default), then clamps in double
    // before the cast, so out-of-range values never overflow int32_t.
    const double r = std::nearbyint(v);
    return r < lo ? lo : r > hi ? hi : (int32_t)r;
}

void put_meta(std::vector<uint8_t> &o, uint32_t meta)
{
    for (uint32_t i = 0; i < meta; i++)
        o.push_back((uint8_t)(0xA5 ^ i));
}

// Signed 12-bit values, four in three little-endian 16-bit words.
void put_packed(std::vector<uint8_t> &o, const std::vector<int32_t> &v)
{
    // Each group of four 12-bit values fills 48 bits, written as six bytes low byte first; a
    // trailing group of fewer than four values is not written. E.g. -1 masks to 0xFFF.
    for (size_t g = 0; g + 4 <= v.size(); g += 4) {
        uint64_t bits = 0;
        for (int k = 0; k < 4; k++)
            bits |= (uint64_t)(v[g + k] & 0xFFF) << (12 * k);
        for (int b = 0; b < 6; b++)
            o.push_back((uint8_t)(bits >> (8 * b)));
    }
}

void put_xy(std::vector<uint8_t> &o, const Scene &s, const CameraError &e, const Capture &c,
            uint32_t freq, uint32_t meta)
{
    const size_t n = (size_t)s.w * s.h;
    std::vector<int32_t> xs(n), ys(n);
    for (size_t i = 0; i < n; i++) {
        const double phi = imx_phi(s, e, c, i, freq), a = s.amplitude(i);
        // The background cancels in each difference, so it is given as 0; values are clamped to
        // the signed 12-bit range of the packed layout.
        xs[i] = clamp_round(dcs_sample(0, a, phi, 2) - dcs_sample(0, a, phi, 0), -2048, 2047);
        ys[i] = clamp_round(dcs_sample(0, a, phi, 3) - dcs_sample(0, a, phi, 1), -2048, 2047);
    }
    put_meta(o, meta);
    put_packed(o, xs);
    put_meta(o, meta);
    put_packed(o, ys);
}

} // namespace

double imx_phi(const Scene &s, const CameraError &e, const Capture &c, size_t i, uint32_t freq)
{
    const double u = raw_phase_units(e, i, s.dist_mm[i], range_mm(freq), drift_mm(e, c)) / 32768.0;
    // Raw phase units are 1/32768 of a turn; floor wraps the turn into 0 .. 1, e.g. 1.25 and -0.75
    // turns both give pi / 2.
    return 2 * M_PI * (u - std::floor(u));
}

std::vector<uint8_t> imx_frame_dcs(const Scene &s, const CameraError &e, const Capture &c,
                                   uint32_t meta, const std::vector<bool> &invalid)
{
    const size_t n = (size_t)s.w * s.h;
    std::vector<uint8_t> o;
    for (int k = 0; k < 4; k++) {
        put_meta(o, meta);
        for (size_t i = 0; i < n; i++) {
            const double phi = imx_phi(s, e, c, i, c.freq);
            const int32_t v = clamp_round(dcs_sample(s.bg, s.amplitude(i), phi, k), -1024, 1023);
            // The sample is clamped to signed 11 bits, its two's-complement bits placed in bits
            // 4..14 and written high byte first; e.g. -1 becomes 0x7FF0. Only plane D0 carries the
            // invalid flag, and an empty mask marks no pixel.
            uint16_t smp = (uint16_t)((v & 0x7FF) << 4);
            if (k == 0 && !invalid.empty() && invalid[i])
                smp |= 0x8000;
            o.push_back((uint8_t)(smp >> 8));
            o.push_back((uint8_t)smp);
        }
    }
    return o;
}

std::vector<uint8_t> imx_frame_qi(const Scene &s, const CameraError &e, const Capture &c,
                                  uint32_t meta)
{
    std::vector<uint8_t> o;
    put_xy(o, s, e, c, c.freq, meta);
    return o;
}

std::vector<uint8_t> imx_frame_dual(const Scene &s, const CameraError &ea, const CameraError &eb,
                                    const Capture &c, uint32_t freq_b, uint32_t meta)
{
    std::vector<uint8_t> o;
    put_xy(o, s, ea, c, c.freq, meta);
    put_xy(o, s, eb, c, freq_b, meta);
    return o;
}

std::vector<uint8_t> imx_frame_hdr(const Scene &s1, const Scene &s2, const CameraError &e,
                                   const Capture &c, uint32_t meta)
{
    std::vector<uint8_t> o;
    put_xy(o, s1, e, c, c.freq, meta);
    put_xy(o, s2, e, c, c.freq, meta);
    return o;
}

DrnuDesc imx_drnu_desc(uint32_t freq, uint32_t w, uint32_t h, int16_t t_cb, int16_t t_ib, uint8_t fps,
                       int8_t nref, uint32_t scale)
{
    DrnuDesc d;
    d.freq = freq;
    d.w = w;
    d.h = h;
    d.t1 = t_cb;
    d.t2 = t_ib;
    d.fps = fps;
    d.nref = nref;
    d.scale = scale;
    return d;
}

Buf imx_drnu_table_block(const CameraError &e, uint32_t freq, uint32_t w, uint32_t h,
                         int16_t t_cb, int16_t t_ib, uint8_t fps)
{
    const size_t n = (size_t)w * h;
    std::vector<float> t(2 * n);
    for (size_t i = 0; i < n; i++) {
        t[i] = (float)e.pix_slope(i);
        // Slopes fill the first n entries and offsets the next n, both in image order.
        t[n + i] = (float)e.pix_offset(i);
    }
    const float wig[4] = {(float)e.wig_amp, (float)e.wig_omega, (float)e.wig_pha,
                          (float)e.wig_ofs};
    return drnu_table_data(imx_drnu_desc(freq, w, h, t_cb, t_ib, fps), true, 1000, 0, t, wig);
}

Buf imx_drnu_ref_block(const CameraError &e, uint32_t freq, uint32_t w, uint32_t h,
                       const std::vector<ImxRef> &refs, double kc, double kf, int16_t t_cb,
                       int16_t t_ib, uint8_t fps, uint32_t scale)
{
    const size_t n = (size_t)w * h;
    const double u = range_mm(freq);
    std::vector<DrnuRecord> recs;
    for (const ImxRef &r : refs) {
        DrnuRecord rec;
        rec.ref_um = (int32_t)std::lround(r.ref_mm * 1000);
        rec.nc = r.nc;
        rec.nf = r.nf;
        // The distance the camera sees includes the delay counters' shift, so each record's phases
        // are those of t, not of ref_mm.
        const double t = r.ref_mm + kc * r.nc + kf * r.nf;
        rec.phase.resize(n);
        for (size_t i = 0; i < n; i++) {
            double p = raw_phase_units(e, i, t, u) / 32768.0;
            p -= std::floor(p);
            // Wraps to 0 .. 1 turn, then scales; a phase just below one turn that rounds up to
            // scale is folded back to 0 by the modulo, and a zero scale takes modulo 1 instead of
            // dividing by zero.
            rec.phase[i] = (uint16_t)std::lround(p * scale) % (scale ? scale : 1);
        }
        recs.push_back(rec);
    }
    DrnuDesc d = imx_drnu_desc(freq, w, h, t_cb, t_ib, fps, (int8_t)refs.size(), scale);
    return drnu_ref_data(d, true, recs);
}

} // namespace synth
} // namespace vzt
