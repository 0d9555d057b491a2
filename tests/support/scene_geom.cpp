/*
 * Builds synthetic scenes from plane patches, each a plane clipped to an axis-aligned box.
 * cast_ray finds the nearest patch a pixel's ray meets. render does this for every pixel, filling
 * the distance and amplitude maps and, when asked, the index of the surface each pixel sees.
 */
#include "scene_geom.h"

#include <cmath>
#include <stdexcept>

namespace vzt {
namespace synth {

Surface Surface::facing(double depth, double amp)
{
    Surface s;
    s.n = {0, 0, 1};
    s.c = depth;
    s.amp = amp;
    return s;
}

Surface Surface::floor(double height, double amp)
{
    Surface s;
    s.n = {0, 1, 0};
    s.c = height;
    s.lo[2] = 0.0; // in front of the camera only
    s.amp = amp;
    return s;
}

RayHit cast_ray(const std::vector<Surface> &surfaces, const Pinhole &l, double u, double v)
{
    const Vec3 r{(u - l.cx) / l.fx, (v - l.cy) / l.fy, 1.0};
    RayHit best;
    double best_t = Surface::kInf;
    for (size_t k = 0; k < surfaces.size(); k++) {
        const Surface &s = surfaces[k];
        const double nr = s.n[0] * r[0] + s.n[1] * r[1] + s.n[2] * r[2];
        if (nr == 0.0)
            continue; // the ray runs along the plane
        // Points t r on the plane satisfy n . (t r) = c, so t = c / (n . r); e.g. a wall at depth
        // 2400 gives t = 2400 for every pixel, the centre pixel's distance being 2400 and every
        // other pixel's t |r| longer.
        const double t = s.c / nr;
        // Rejects hits behind the camera, a NaN t, and hits no nearer than the best so far; on an
        // equal t the surface listed first wins.
        if (!(t > 0.0) || t >= best_t)
            continue;
        const Vec3 p{t * r[0], t * r[1], t * r[2]};
        bool inside = true;
        for (int a = 0; a < 3; a++)
            inside = inside && p[a] >= s.lo[a] && p[a] <= s.hi[a];
        if (!inside)
            continue;
        best_t = t;
        best.surface = (int)k;
        best.p = p;
    }
    if (best.surface >= 0)
        best.dist = best_t * std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    return best;
}

Scene render(const std::vector<Surface> &surfaces, const Pinhole &l, uint32_t w, uint32_t h,
             std::vector<int> *seen)
{
    Scene s;
    s.w = w;
    s.h = h;
    s.dist_mm.resize((size_t)w * h);
    s.amp.resize((size_t)w * h);
    if (seen)
        seen->assign((size_t)w * h, -1);
    for (uint32_t v = 0; v < h; v++)
        for (uint32_t u = 0; u < w; u++) {
            const RayHit hit = cast_ray(surfaces, l, u, v);
            if (hit.surface < 0)
                throw std::invalid_argument("a pixel of the scene sees nothing");
            const size_t i = (size_t)v * w + u;
            s.dist_mm[i] = hit.dist;
            s.amp[i] = surfaces[(size_t)hit.surface].amp;
            if (seen)
                (*seen)[i] = hit.surface;
        }
    return s;
}

} // namespace synth
} // namespace vzt
