/*
 * Getter operations of the stress test: each takes the thread's last frame (or the device's
 * reference frame), sends it through a randomly chosen library call into poisoned output, and
 * passes the output and return code to a checker that adds any finding to the thread's context.
 * The point-cloud, colour-map and lens operations first decode through decode(), and they stop
 * early when it fails. check_info and check_lens return an empty string when the values fit the
 * device and a message otherwise.
 */
#include "stress_api.h"

#include <cmath>

namespace vzt {

std::string check_info(const StressDevice &d, const vezor_frame_info_t &fi)
{
    // A replay must report exactly the device's size; a live camera may send anything from 1x1 up
    // to its full size, so a 160x120 frame from a 320x240 camera passes.
    const bool size_ok = d.is_replay() ? fi.width == d.w && fi.height == d.h
                                       : fi.width >= 1 && fi.width <= d.w && fi.height >= 1 &&
                                             fi.height <= d.h;
    if (!size_ok || fi.frame_size == 0)
        return say("frame information: ", fi.width, "x", fi.height, ", ", fi.frame_size,
                   " bytes, from a ", d.w, "x", d.h, " camera");
    return "";
}

namespace {

template <class T> struct GetterRow {
    Getter<T> f;
    U16Kind k;
};

// One of the getters of a kind, on the thread's frame.
template <class T, size_t N> void get_one(Ctx &c, const GetterRow<T> (&rows)[N])
{
    // One row of the table, chosen by the thread's random source; c.ok is set to whether the
    // getter returned a positive count.
    const GetterRow<T> &g = c.r->pick(rows);
    std::vector<T> out;
    c.ok = decode(c, c.frame(), g.f, g.k, out);
}

} // namespace

void op_get_u16(Ctx &c)
{
    static const GetterRow<uint16_t> rows[] = {{vezor_frame_get_dist_raw, U16Kind::dist},
                                               {vezor_frame_get_dist_u16, U16Kind::dist},
                                               {vezor_frame_get_gray_u16, U16Kind::gray}};
    get_one(c, rows);
}

void op_get_f32(Ctx &c)
{
    static const GetterRow<float> rows[] = {{vezor_frame_get_dist_f32, U16Kind::dist},
                                            {vezor_frame_get_distance, U16Kind::dist},
                                            {vezor_frame_get_gray_f32, U16Kind::gray},
                                            {vezor_frame_get_gray, U16Kind::gray}};
    get_one(c, rows);
}

void op_raw_planes(Ctx &c)
{
    const Grab &g = c.frame();
    const uint32_t w = g.info.width, h = g.info.height;
    // The AB raw format doubles the width; every plane carries h + 3 rows, so oh = 4 (h + 3). For
    // a 320x240 single frame: size = 4 + 4 x (76800 + 960) x 2 = 622084 bytes, i.e. 311042 words.
    const uint32_t ow = g.info.frame_format == FRAME_FMT_AB_DCSx4_RAW ? 2 * w : w, oh = 4 * h + 12;
    const uint32_t size = 4 + 4 * (ow * h + 3 * ow) * 2;
    std::vector<uint16_t> out(size / 2);
    fill_poison(out);
    const int rc = vezor_get_raw_frames_ex(c.dev, out.data(), size, g.raw.data(),
                                           (uint32_t)g.raw.size(), &g.info);
    const bool fmt_ok = g.info.frame_format == FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4 ||
                        g.info.frame_format == FRAME_FMT_AB_DCSx4_RAW;
    // A code below -1, or a positive count for a format other than the two raw ones, is reported
    // directly; anything else goes to check_raw_planes over an ow x oh image.
    if (rc < -1 || (!fmt_ok && rc > 0))
        c.check(say("count: raw planes returned ", rc, " for format ", g.info.frame_format));
    else
        c.check(check_raw_planes(out, rc, ow, oh));
    c.ok = rc > 0;
}

void op_pcl(Ctx &c)
{
    const Grab &g = c.frame();
    const uint32_t w = g.info.width, h = g.info.height;
    const int n = (int)(w * h);
    std::vector<float> dist, gray;
    if (!decode(c, g, vezor_frame_get_distance, U16Kind::dist, dist))
        return;
    // In 30% of calls the device's own lens is passed, otherwise null.
    const vezor_len_param_t *lens = c.r->percent(30) ? &c.s.dev.lens : nullptr;
    const int kind = (int)c.r->below(4); // xyz, xyzd, xyzd coloured, xyzi
    if (kind == 3 && !decode(c, g, vezor_frame_get_gray, U16Kind::gray, gray))
        return;
    // xyz gives 3 floats per point; the xyzd, coloured xyzd and xyzi kinds give 4, and only xyzi
    // needs the gray image.
    const int per = kind == 0 ? 3 : 4;
    std::vector<float> pcl((size_t)n * per);
    fill_poison(pcl);
    int rc;
    if (kind == 0)
        rc = vezor_frame_get_pcl(c.dev, pcl.data(), (int)pcl.size(), dist.data(), n, (int)w, (int)h, lens);
    else if (kind < 3)
        rc = vezor_frame_get_pcl_xyzd(c.dev, pcl.data(), (int)pcl.size(), dist.data(), n, (int)w,
                                      (int)h, kind == 2, 0.0f, 5.0f, lens);
    else
        rc = vezor_frame_get_pcl_xyzi(c.dev, pcl.data(), (int)pcl.size(), dist.data(), n,
                                      gray.data(), n, (int)w, (int)h, (int16_t)c.r->in(-1024, 1024), lens);
    // check_pcl is told the mode: 0 for xyz, 'd' for xyzd, 'c' for both coloured xyzd and xyzi.
    c.check(check_pcl(pcl, rc, dist, w, h, per, kind == 0 ? 0 : kind == 1 ? 'd' : 'c'));
    c.ok = rc > 0;
}

namespace {

// A colour map made twice, into outputs poisoned with 0x00 and 0xFF.
template <class Map> void twice(Ctx &c, int room_bytes, Map map, int want_rc, int written,
                                const CmapFormat &f)
{
    // Running the map into buffers poisoned with 0x00 and with 0xFF lets check_cmap tell bytes the
    // call wrote from bytes it left alone; differing return codes are reported on their own.
    std::vector<uint8_t> a((size_t)room_bytes, 0x00), b((size_t)room_bytes, 0xFF);
    const int ra = map(a.data()), rb = map(b.data());
    c.check(ra != rb ? say("count: colour map returned ", ra, " then ", rb)
                     : check_cmap(a, b, ra, want_rc, written, f));
    c.ok = ra > 0;
}

} // namespace

void op_cmap(Ctx &c)
{
    const Grab &g = c.frame();
    const int n = (int)(g.info.width * g.info.height);
    const bool gray = c.r->percent(40), f32 = c.r->percent(50);
    std::vector<uint16_t> u16;
    std::vector<float> f;
    const bool ok = f32 ? decode(c, g, gray ? vezor_frame_get_gray : vezor_frame_get_distance,
                                   gray ? U16Kind::gray : U16Kind::dist, f)
                        : decode(c, g, gray ? vezor_frame_get_gray_u16 : vezor_frame_get_dist_u16,
                                   gray ? U16Kind::gray : U16Kind::dist, u16);
    if (!ok)
        return;
    // In 20% of calls the output is up to 63 bytes short of a full image.
    const int short_by = c.r->percent(20) ? (int)c.r->below(64) : 0;
    if (gray) {
        // IR output takes one byte per pixel: with n = 76800 and short_by = 10, room is 76790, the
        // expected return is n, and 76790 bytes are expected written.
        const int bal = c.r->in(-500, 1500), room = n - short_by;
        return twice(
            c, room,
            [&](uint8_t *d) {
                return f32 ? vezor_cmap_gray_f32_to_IR(d, room, f.data(), n, bal)
                           : vezor_cmap_gray_u16_to_IR(d, room, u16.data(), n, bal);
            },
            n, room, k_ir_format);
    }
    const auto fmt = (vezor_cmap_outfmt_e)c.r->below(VEZOR_CMAP_OUTFMT_COUNT);
    const CmapFormat cf = cmap_format(fmt);
    const vezor_cmap_cfg_t cfg = {(vezor_cmap_palette_e)c.r->below(VEZOR_CMAP_COUNT),
                                  (uint8_t)(c.r->percent(30) ? 1 : 0)};
    // px counts whole pixels that fit: with n = 100, bpp = 3 and short_by = 5, room is 295 and px
    // = 98, the expected return and the number written.
    const int room = n * cf.bpp - short_by;
    const int px = std::min(n, room / cf.bpp);
    twice(
        c, room,
        [&](uint8_t *d) {
            return f32 ? vezor_cmap_dist_f32_to_RGB(d, room, f.data(), n, fmt, 0.2f, 4.0f, &cfg)
                       : vezor_cmap_dist_u16_to_RGB(d, room, u16.data(), n, fmt, 200, 4000, &cfg);
        },
        px, px, cf);
}

namespace {

template <class T>
using LensApply = bool (*)(vezor_dev_t *, T *, int, const T *, int, const vezor_frame_info_t *,
                           const vezor_len_param_t *);

// A decoded image through a lens calibration call into a poisoned image.
template <class T>
void apply_one(Ctx &c, const Grab &g, U16Kind k, Getter<T> get, LensApply<T> apply, double scale,
               double hi, const vezor_len_param_t *lens)
{
    // The source is decoded first; the lens call's result is only checked against bounds when it
    // reports success.
    const uint32_t n = g.info.width * g.info.height;
    std::vector<T> src, dst(n);
    if (!decode(c, g, get, k, src))
        return;
    fill_poison(dst);
    c.ok = apply(c.dev, dst.data(), (int)n, src.data(), (int)n, &g.info, lens);
    if (c.ok)
        c.check(check_bounded(dst, scale, hi));
}

} // namespace

void op_lens_apply(Ctx &c)
{
    const Grab &g = c.frame();
    const bool gray = c.r->percent(40);
    const U16Kind k = gray ? U16Kind::gray : U16Kind::dist;
    const vezor_len_param_t *lens = c.r->percent(30) ? &c.s.dev.lens : nullptr;
    // Gray is bounded by 65535 and distance by the device's dist_max_mm; float distances get scale
    // 1000, matching the 0.2f..4.0f and 200..4000 ranges the colour-map calls use for the two
    // types.
    const double hi = gray ? 65535.0 : c.s.dev.lim.dist_max_mm;
    if (c.r->percent(50))
        apply_one<float>(c, g, k, gray ? vezor_frame_get_gray : vezor_frame_get_distance,
                         gray ? vezor_lens_calib_apply_gray_f32 : vezor_lens_calib_apply_dist_f32,
                         gray ? 1.0 : 1000.0, hi, lens);
    else
        apply_one<uint16_t>(c, g, k, gray ? vezor_frame_get_gray_u16 : vezor_frame_get_dist_u16,
                            gray ? vezor_lens_calib_apply_gray_u16 : vezor_lens_calib_apply_dist_u16,
                            1.0, hi, lens);
}

// The lens parameters the driver reports: the device's own (for a smaller
// frame of a camera that sends one, scaled by a whole factor per axis).
std::string check_lens(const StressDevice &d, const vezor_len_param_t &l)
{
    // A match allows a relative error of 1e-3 plus 1e-4 absolute.
    auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-3 * std::fabs(b) + 1e-4; };
    // Every pair of whole factors per axis is tried, but only 1 x 1 when the device does not scale
    // its lens; with cx = 160 and fx = 200, a report of cx = 80, fx = 100 and unchanged cy, fy
    // matches sx = 2, sy = 1.
    static const double scales[] = {1, 2, 4, 8};
    for (double sx : scales)
        for (double sy : scales) {
            if ((sx != 1 || sy != 1) && !d.lens_scales)
                continue;
            if (near(l.cx, d.lens.cx / sx) && near(l.fx, d.lens.fx / sx) &&
                near(l.cy, d.lens.cy / sy) && near(l.fy, d.lens.fy / sy))
                return "";
        }
    return say("lens: cx, cy, fx, fy = ", l.cx, ", ", l.cy, ", ", l.fx, ", ", l.fy, "; ", d.lens.cx,
               ", ", d.lens.cy, ", ", d.lens.fx, ", ", d.lens.fy, " are this device's");
}

void op_lens_get(Ctx &c)
{
    vezor_len_param_t l;
    std::memset(&l, 0, sizeof l);
    // The struct is zeroed first; its values are checked only when the call reports success.
    c.ok = vezor_lens_param_get(c.dev, &l, 0);
    if (c.ok)
        c.check(check_lens(c.s.dev, l));
}

} // namespace vzt
