// Scenes as geometry: flat surfaces in front of a pinhole camera, turned
// into the per-pixel distances of a synthesizer Scene by casting each
// pixel's ray. Written from the pinhole model alone; it shares no code with
// the library, whose point clouds it is the truth of.
//
// Camera frame: the centre of projection at the origin, z along the optical
// axis, x to the right of the image and y down it (image rows grow with y).
// Pixel (u, v), its centre at the integer coordinates, looks along
//     r(u, v) = ((u - cx) / fx, (v - cy) / fy, 1),
// and its distance is the length of that ray up to the first surface it
// meets: t |r| for the smallest t > 0 with t r on a surface.
#ifndef VZT_SCENE_GEOM_H
#define VZT_SCENE_GEOM_H

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "scene_synth.h"

namespace vzt {
namespace synth {

struct Pinhole {
    double cx = 160, cy = 120, fx = 200, fy = 200; // pixels
};

using Vec3 = std::array<double, 3>;

// The part of the plane n . p = c (mm) that lies within lo .. hi in each
// coordinate, seen with signal amp (sample units).
struct Surface {
    Vec3 n{0, 0, 1};
    double c = 1000.0;
    Vec3 lo{-kInf, -kInf, -kInf}, hi{kInf, kInf, kInf};
    double amp = 1000.0;

    static constexpr double kInf = std::numeric_limits<double>::infinity();
    // Depth z = depth: a wall facing the camera.
    static Surface facing(double depth, double amp);
    // y = height (below the axis for a positive height): a floor.
    static Surface floor(double height, double amp);
};

struct RayHit {
    int surface = -1;  // index of the surface met first, -1 none
    double dist = 0.0; // length of the ray up to it (mm)
    Vec3 p{0, 0, 0};   // where (mm)
};

// The first surface pixel (u, v) of a camera with lens l meets.
RayHit cast_ray(const std::vector<Surface> &surfaces, const Pinhole &l, double u, double v);

// A w x h scene of those surfaces: each pixel's distance and amplitude.
// 'seen' (when given) receives the index of the surface each pixel meets.
// Every pixel must meet one: std::invalid_argument otherwise.
Scene render(const std::vector<Surface> &surfaces, const Pinhole &l, uint32_t w, uint32_t h,
             std::vector<int> *seen = nullptr);

} // namespace synth
} // namespace vzt

#endif
