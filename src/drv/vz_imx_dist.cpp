// IMX570 distance kernels: the raw layouts (four big-endian DCS planes;
// packed 12-bit x/y planes, single, dual frequency and HDR) into distance
// (mm) and amplitude images, uncalibrated, with the model's global
// calibration, or with the mounted per-pixel tables.
//
// Every plane is preceded by its own copy of the meta data. Each member sets
// up its slots' corrections once (imx_slot_t) and runs the per-pixel
// functions of vz_imx_dist_px.h.
#include <atomic>
#include <cmath>
#include <cstring>

#include "algo/vz_cpu.h"
#include "base/vz_log.h"
#include "vz_imx.h"
#include "vz_imx_dist.h"
#include "vz_imx_dist_px.h"

namespace {

enum Level { k_none, k_sincor, k_drnu };

// The switches and settings a frame's slots are set up with, read once for
// all of them (they stay as they are under the decode's shared hold).
struct UserSettings {
    bool offset; // the offset switch
    int64_t mm;  // its offset, 0 when off
    float scale; // its scale
    bool temp;   // the temperature correction switch
};

UserSettings user_settings(const imx_priv_t *pv)
{
    UserSettings u;
    u.offset = pv->f_en_offset != 0;
    u.mm = u.offset ? (int64_t)pv->f_param_offset_mm : 0;
    u.scale = pv->f_param_scale;
    u.temp = pv->f_en_temp_calib != 0;
    return u;
}

// The user's gain: 1.0 unless the offset switch is on.
int64_t user_gain(const UserSettings &u)
{
    if (!u.offset)
        return 32768;
    return vz_d2i_trunc((double)u.scale * 32768.0);
}

// The phase offset is formed in 64 bits and kept reduced modulo the full
// turn, 32768: the per-pixel step takes the phase modulo the turn anyway, so
// distances do not change, and an offset from a hostile calibration (a
// global offset of 2^31 mm, a temperature correction beyond any integer)
// cannot overflow.
constexpr int64_t k_turn = 32768;

// Phase offset of m millimetres for range r, in 64 bits.
int64_t phase_of_mm(int64_t m, int32_t r)
{
    return (m * k_turn) / r;
}

// The truncated temperature correction modulo the turn. fmod is exact, and
// trunc(c) - trunc(fmod(c, turn)) is a whole number of turns, so this is the
// truncated value's offset for any finite c; a correction that is not
// finite moves nothing.
int64_t temp_phase_rem(float c)
{
    if (!std::isfinite(c))
        return 0;
    return (int64_t)std::fmod((double)c, (double)k_turn);
}

// Slot setup for a member at a calibration level. False: the slot lacks
// what the member needs (range, table).
bool setup_slot(const imx_priv_t *pv, const UserSettings &u, Level lv, int slot, int32_t range,
                size_t n, bool table, bool wig, bool wrap, imx_slot_t *s)
{
    std::memset(s, 0, sizeof *s);
    if (range <= 0)
        return false;
    const imx_calc_model_t *m = pv->calc_model;
    s->range = range;
    s->n = n;
    int64_t mm = u.mm;
    if (lv == k_sincor) {
        const int64_t g0 = ((int64_t)m->scale_um[slot] << 15) / 1000;
        s->gain = u.offset ? vz_d2i_trunc((double)g0 * u.scale) : g0;
        mm += m->offset_mm[slot];
    } else {
        s->gain = user_gain(u);
    }
    int64_t ofs = phase_of_mm(mm, range);
    if (lv != k_none && u.temp)
        ofs -= temp_phase_rem(_imx_calc_get_temp_corr_phase((imx_priv_t *)pv, slot));
    s->ofs = (int32_t)(ofs % k_turn);
    if (table) {
        s->tbl = m->drnu_tbl[slot];
        if (!s->tbl)
            return false;
    }
    if (wig) {
        s->wig = 1;
        s->amp = m->sfit_amp[slot];
        s->omega = m->sfit_omega[slot];
        s->pha = m->sfit_pha[slot];
        s->wofs = m->sfit_ofs[slot];
    }
    s->wrap = wrap;
    return true;
}

// Group g of four packed planes.
inline void unpack_planes(const uint8_t *const p[4], size_t g, int32_t v[4][4])
{
    for (int k = 0; k < 4; k++)
        imx_px_unpack4(p[k] + 6 * g, v[k]);
}

// Layout L1: four DCS planes, one slot.
void run_dcs(const imx_slot_t &s, uint16_t *dist, uint32_t *amp, const uint8_t *src,
             uint32_t meta, size_t n)
{
    const uint32_t *at = vz_tof_atan_lut32();
    const float *sl = vz_tof_sin_lut();
    const uint8_t *d[4];
    imx_px_dcs_planes(src, meta, n, d);
    for (size_t i = 0; i < n; i++) {
        int32_t x, y;
        imx_px_dcs_xy(d, i, &x, &y);
        amp[i] = imx_px_amp(x, y);
        dist[i] = imx_px_u16(imx_px_dist_corr(sl, imx_px_angle(at, x, y), &s, i));
    }
}

} // namespace

extern "C" {

void imx_dist_qi_scalar(const imx_slot_t *s, uint16_t *dist, uint32_t *amp, const uint8_t *px,
                        const uint8_t *py, size_t groups)
{
    const uint32_t *at = vz_tof_atan_lut32();
    const float *sl = vz_tof_sin_lut();
    for (size_t g = 0; g < groups; g++) {
        int32_t x[4], y[4];
        imx_px_unpack4(px + 6 * g, x);
        imx_px_unpack4(py + 6 * g, y);
        for (int k = 0; k < 4; k++) {
            const size_t i = 4 * g + (size_t)k;
            amp[i] = imx_px_amp(x[k], y[k]);
            dist[i] = imx_px_u16(imx_px_dist_corr(sl, imx_px_angle(at, x[k], y[k]), s, i));
        }
    }
}

void imx_dist_dfreq_scalar(const imx_slot_t *s0, const imx_slot_t *s1, uint16_t *dist,
                           uint32_t *amp, const uint8_t *const p[4], size_t groups)
{
    const uint32_t *at = vz_tof_atan_lut32();
    const float *sl = vz_tof_sin_lut();
    for (size_t g = 0; g < groups; g++) {
        int32_t v[4][4];
        unpack_planes(p, g, v);
        const int32_t *x0 = v[0], *y0 = v[1], *x1 = v[2], *y1 = v[3];
        for (int k = 0; k < 4; k++) {
            const size_t i = 4 * g + (size_t)k;
            const uint32_t a0 = imx_px_amp(x0[k], y0[k]), a1 = imx_px_amp(x1[k], y1[k]);
            const int32_t d0 = imx_px_dist_corr(sl, imx_px_angle(at, x0[k], y0[k]), s0, i);
            const int32_t d1 = imx_px_dist_corr(sl, imx_px_angle(at, x1[k], y1[k]), s1, i);
            int32_t d;
            uint32_t a;
            imx_px_unwrap(d0, a0, d1, a1, s0->range, &d, &a);
            dist[i] = imx_px_u16(d);
            amp[i] = a;
        }
    }
}

void imx_dist_hdr_scalar(const imx_slot_t *s, uint16_t *dist, uint32_t *amp,
                         const uint8_t *const p[4], size_t groups)
{
    const uint32_t *at = vz_tof_atan_lut32();
    const float *sl = vz_tof_sin_lut();
    for (size_t g = 0; g < groups; g++) {
        int32_t v[4][4];
        unpack_planes(p, g, v);
        const int32_t *x1 = v[0], *y1 = v[1], *x2 = v[2], *y2 = v[3];
        for (int k = 0; k < 4; k++) {
            const size_t i = 4 * g + (size_t)k;
            const uint32_t a1 = imx_px_amp(x1[k], y1[k]), a2 = imx_px_amp(x2[k], y2[k]);
            const bool first = imx_px_hdr_first(a1, a2);
            const int32_t x = first ? x1[k] : x2[k], y = first ? y1[k] : y2[k];
            amp[i] = first ? a1 : a2;
            dist[i] = imx_px_u16(imx_px_dist_corr(sl, imx_px_angle(at, x, y), s, i));
        }
    }
}

} // extern "C"

namespace {

// Which member corrections apply, by level and layout (the member table).
struct Member {
    bool table, wig, wrap;
};

Member member_of(Level lv, uint32_t code)
{
    const bool dcs = code == 0x004;
    switch (lv) {
    case k_none:
        return {false, false, false};
    case k_sincor:
        return {false, dcs, code != 0x704 && code != 0x804};
    case k_drnu:
    default:
        return {true, true, true};
    }
}

// Runs one member. Returns 1 decoded, 0 refused without writing.
uint32_t run(vezor_drv_t *row, Level lv, uint16_t *dist, uint32_t *amp, const uint8_t *src,
             uint32_t meta, int32_t w, int32_t h, uint32_t code)
{
    const imx_priv_t *pv = imx_priv(row);
    if (!pv || !dist || !amp || !src || w <= 0 || h <= 0)
        return 0;
    if (lv != k_none && !pv->calc_model)
        return 0;
    const size_t n = (size_t)w * (size_t)h;
    const Member mb = member_of(lv, code);
    const bool whole = n % 4 == 0;
    const bool dual = code == 0x704 || code == 0x804;
    // Members that process only whole groups of four pixels and leave the
    // rest unwritten; the others refuse such a frame.
    const bool partial = (dual && lv != k_drnu) || (code == 0x008 && lv == k_none);
    if (!whole && !partial)
        return 0;
    const size_t groups = n / 4;
    const UserSettings u = user_settings(pv);
    if (dual) {
        imx_slot_t s0, s1;
        if (!setup_slot(pv, u, lv, 0, (int32_t)pv->unamb_range0, n, mb.table, mb.wig, mb.wrap,
                        &s0) ||
            !setup_slot(pv, u, lv, 1, (int32_t)pv->unamb_range1, n, mb.table, mb.wig, mb.wrap,
                        &s1))
            return 0;
        const size_t pb = imx_px_packed_bytes(n);
        const uint8_t *pl[4];
        for (int k = 0; k < 4; k++)
            pl[k] = imx_px_plane(src, meta, pb, k);
        // Slot 0 reads (P3, P4) unless the pairs change places.
        const bool swap = code == 0x704 && pv->freq1 <= pv->freq0;
        const uint8_t *q[4] = {pl[2], pl[3], pl[0], pl[1]};
        if (swap) {
            q[0] = pl[0], q[1] = pl[1], q[2] = pl[2], q[3] = pl[3];
        }
        imx_dist_dfreq(&s0, &s1, dist, amp, q, groups);
        return 1;
    }
    imx_slot_t s;
    if (!setup_slot(pv, u, lv, 0, (int32_t)pv->unamb_range, n, mb.table, mb.wig, mb.wrap, &s))
        return 0;
    if (code == 0x004) {
        run_dcs(s, dist, amp, src, meta, n);
    } else if (code == 0x602) {
        const size_t pb = imx_px_packed_bytes(n);
        imx_dist_qi(&s, dist, amp, imx_px_plane(src, meta, pb, 0), imx_px_plane(src, meta, pb, 1), groups);
    } else { // 0x008
        const size_t pb = imx_px_packed_bytes(n);
        const uint8_t *pl[4];
        for (int k = 0; k < 4; k++)
            pl[k] = imx_px_plane(src, meta, pb, k);
        imx_dist_hdr(&s, dist, amp, pl, groups);
    }
    return 1;
}

// The tables are indexed only for frames of their own size.
bool table_fits(const imx_priv_t *pv, int32_t w, int32_t h, bool dual)
{
    const imx_calc_model_t *m = pv->calc_model;
    for (int k = 0; k < (dual ? 2 : 1); k++)
        if (m->drnu_tbl[k] && (m->tbl_w[k] != (uint32_t)w || m->tbl_h[k] != (uint32_t)h))
            return false;
    return true;
}

std::atomic<bool> g_warned_size{false};

} // namespace

extern "C" {

uint32_t imx_calc_dist_calib_none(vezor_drv_t *row, uint16_t *dist, uint32_t *amp,
                                  const uint8_t *src, uint32_t meta, int32_t w, int32_t h,
                                  uint32_t code)
{
    switch (code) {
    case 0x202:
        VZ_LOGW("[%s]QI format not support\n");
        return 0;
    case 0x602:
    case 0x704:
    case 0x804:
    case 0x008:
        return run(row, k_none, dist, amp, src, meta, w, h, code);
    case 0x404:
    case 0x504:
        VZ_LOGW("[%s]QI-dfreq format not support\n");
        return 0;
    default:
        break;
    }
    if ((code & 0xFF) == 2)
        return 1; // other two-plane codes: nothing to decode
    if ((code & 0xFF) == 4)
        return run(row, k_none, dist, amp, src, meta, w, h, 0x004);
    return 0;
}

uint32_t imx_calc_dist_calib_simple_sincor(vezor_drv_t *row, uint16_t *dist, uint32_t *amp,
                                           const uint8_t *src, uint32_t meta, int32_t w,
                                           int32_t h, uint32_t code)
{
    switch (code) {
    case 0x202:
        VZ_LOGW("[%s]QI format not support\n");
        return 0;
    case 0x404:
    case 0x504:
        VZ_LOGW("[%s]QI-dfreq format not support\n");
        return 0;
    case 0x704:
    case 0x804:
    case 0x008:
    case 0x602:
        return run(row, k_sincor, dist, amp, src, meta, w, h, code);
    default:
        break;
    }
    if ((code & 0xFF) == 4)
        return run(row, k_sincor, dist, amp, src, meta, w, h, 0x004);
    return 0;
}

uint32_t imx_calc_dist_calib_drnu(vezor_drv_t *row, uint16_t *dist, uint32_t *amp,
                                  const uint8_t *src, uint32_t meta, int32_t w, int32_t h,
                                  uint32_t code)
{
    const imx_priv_t *pv = imx_priv(row);
    if (!pv || !pv->calc_model || w <= 0 || h <= 0 || ((size_t)w * (size_t)h) % 4 != 0)
        return 0;
    switch (code) {
    case 0x202:
        VZ_LOGW("[%s]QI format not support\n");
        return 0;
    case 0x404:
    case 0x504:
        VZ_LOGW("[%s]QI-dfreq format not support\n");
        return 0;
    case 0x004:
    case 0x602:
    case 0x704:
    case 0x804:
    case 0x008:
        break;
    default:
        return 0;
    }
    if (!table_fits(pv, w, h, code == 0x704 || code == 0x804)) {
        if (!g_warned_size.exchange(true))
            VZ_LOGW("[%s]calib table does not fit a %dx%d frame: decoded without it\n", w, h);
        return imx_calc_dist_calib_none(row, dist, amp, src, meta, w, h, code);
    }
    return run(row, k_drnu, dist, amp, src, meta, w, h, code);
}

} // extern "C"

namespace {

std::atomic<int> g_force_path{0};

enum Layout { k_qi, k_dfreq, k_hdr };

// Each member's vector loop is used where it measured faster than the
// scalar one on one core (bench_imx_dist: path 1 beside path 2), by layout
// and by whether the slots apply a table or the cyclic error.
bool use_sse41(Layout l, bool corr)
{
    static const bool faster[3][2] = {{true, true}, {true, true}, {true, true}};
    const int f = g_force_path.load(std::memory_order_relaxed);
    if (f == 1 || !vz_cpu_sse41())
        return false;
    return f == 2 || faster[l][corr];
}

bool corrected(const imx_slot_t *s)
{
    return s->tbl || s->wig;
}

} // namespace

extern "C" {

void imx_dist_force_path(int path)
{
    g_force_path = path;
}

void imx_amp_mask_scalar(uint16_t *img, const uint32_t *amp, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (amp[i] == 0)
            img[i] = 0;
}

void imx_amp_mask(uint16_t *img, const uint32_t *amp, size_t n)
{
    // Measured (bench_imx_decode, the mask stage): the vector loop takes a
    // fraction of the scalar one's time.
    const int f = g_force_path.load(std::memory_order_relaxed);
    if (f != 1 && vz_cpu_sse41())
        imx_amp_mask_sse41(img, amp, n);
    else
        imx_amp_mask_scalar(img, amp, n);
}

void imx_dist_qi(const imx_slot_t *s, uint16_t *dist, uint32_t *amp, const uint8_t *px,
                 const uint8_t *py, size_t groups)
{
    if (use_sse41(k_qi, corrected(s)))
        imx_dist_qi_sse41(s, dist, amp, px, py, groups);
    else
        imx_dist_qi_scalar(s, dist, amp, px, py, groups);
}

void imx_dist_dfreq(const imx_slot_t *s0, const imx_slot_t *s1, uint16_t *dist, uint32_t *amp,
                    const uint8_t *const p[4], size_t groups)
{
    if (use_sse41(k_dfreq, corrected(s0) || corrected(s1)))
        imx_dist_dfreq_sse41(s0, s1, dist, amp, p, groups);
    else
        imx_dist_dfreq_scalar(s0, s1, dist, amp, p, groups);
}

void imx_dist_hdr(const imx_slot_t *s, uint16_t *dist, uint32_t *amp, const uint8_t *const p[4],
                  size_t groups)
{
    if (use_sse41(k_hdr, corrected(s)))
        imx_dist_hdr_sse41(s, dist, amp, p, groups);
    else
        imx_dist_hdr_scalar(s, dist, amp, p, groups);
}

} // extern "C"
