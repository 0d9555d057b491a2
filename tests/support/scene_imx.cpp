#include "scene_imx.h"

#include <cmath>

namespace vzt {

namespace {

int32_t clamp_i(double v, int32_t lo, int32_t hi)
{
    const double r = std::nearbyint(v);
    return r < lo ? lo : r > hi ? hi : (int32_t)r;
}

void put_meta(std::vector<uint8_t> &o, uint32_t meta)
{
    for (uint32_t i = 0; i < meta; i++)
        o.push_back((uint8_t)(0xA5 ^ i));
}

// Four signed 12-bit values into three little-endian 16-bit words.
void put_packed(std::vector<uint8_t> &o, const std::vector<int32_t> &v)
{
    for (size_t g = 0; g + 4 <= v.size(); g += 4) {
        uint64_t bits = 0;
        for (int k = 0; k < 4; k++)
            bits |= (uint64_t)(v[g + k] & 0xFFF) << (12 * k);
        for (int b = 0; b < 6; b++)
            o.push_back((uint8_t)(bits >> (8 * b)));
    }
}

} // namespace

double scene_phase(const Scene &s, int x, int y, double f_hz)
{
    const double t = s.err.measured(x, y, s.dist(x, y));
    const double u = imx_range_mm(f_hz);
    double ph = std::fmod(t / u, 1.0);
    if (ph < 0)
        ph += 1.0;
    return 2 * M_PI * ph;
}

void imx_xy(const Scene &s, int x, int y, double f_hz, double a, int32_t *ox, int32_t *oy)
{
    const double phi = scene_phase(s, x, y, f_hz);
    // D_k = B + A cos(phi - k 90 deg): D2 - D0 = -2A cos(phi), D3 - D1 = -2A sin(phi).
    *ox = clamp_i(-2 * a * std::cos(phi), -2048, 2047);
    *oy = clamp_i(-2 * a * std::sin(phi), -2048, 2047);
}

std::vector<uint8_t> imx_frame_dcs(const Scene &s, double f_hz,
                                   const std::function<bool(int, int)> &invalid)
{
    std::vector<uint8_t> o;
    for (int k = 0; k < 4; k++) {
        put_meta(o, s.meta);
        for (int y = 0; y < s.h; y++)
            for (int x = 0; x < s.w; x++) {
                const double phi = scene_phase(s, x, y, f_hz);
                const int32_t v =
                    clamp_i(s.offset + s.amp(x, y) * std::cos(phi - k * M_PI / 2), -1024, 1023);
                uint16_t smp = (uint16_t)((v & 0x7FF) << 4);
                if (k == 0 && invalid && invalid(x, y))
                    smp |= 0x8000;
                o.push_back((uint8_t)(smp >> 8));
                o.push_back((uint8_t)smp);
            }
    }
    return o;
}

static void put_xy(std::vector<uint8_t> &o, const Scene &s, double f_hz,
                   const std::function<double(int, int)> &amp)
{
    std::vector<int32_t> xs, ys;
    for (int y = 0; y < s.h; y++)
        for (int x = 0; x < s.w; x++) {
            int32_t a, b;
            imx_xy(s, x, y, f_hz, amp(x, y), &a, &b);
            xs.push_back(a);
            ys.push_back(b);
        }
    put_meta(o, s.meta);
    put_packed(o, xs);
    put_meta(o, s.meta);
    put_packed(o, ys);
}

std::vector<uint8_t> imx_frame_qi(const Scene &s, double f_hz)
{
    std::vector<uint8_t> o;
    put_xy(o, s, f_hz, s.amp);
    return o;
}

std::vector<uint8_t> imx_frame_dual(const Scene &s, double f_a, double f_b)
{
    std::vector<uint8_t> o;
    put_xy(o, s, f_a, s.amp);
    put_xy(o, s, f_b, s.amp);
    return o;
}

std::vector<uint8_t> imx_frame_hdr(const Scene &s, double f_hz,
                                   const std::function<double(int, int)> &amp1,
                                   const std::function<double(int, int)> &amp2)
{
    std::vector<uint8_t> o;
    put_xy(o, s, f_hz, amp1);
    put_xy(o, s, f_hz, amp2);
    return o;
}

} // namespace vzt
