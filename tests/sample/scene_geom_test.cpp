// The geometric scenes of the sample captures against distances worked by
// hand: a pixel's distance is the length of its pinhole ray up to the first
// surface it meets.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "scene_geom.h"

namespace {

using namespace vzt::synth;

// A wall at 1000 mm, a floor 200 mm below the axis and a 100 x 100 mm face
// at 500 mm around the axis, through a lens with its principal point at
// (100, 50) and a focal length of 200 pixels.
TEST(SceneGeom, PixelDistanceIsTheRayToTheFirstSurface)
{
    const Pinhole lens{100.0, 50.0, 200.0, 200.0};
    Surface face = Surface::facing(500.0, 1.0);
    face.lo = {-50.0, -50.0, -Surface::kInf};
    face.hi = {50.0, 50.0, Surface::kInf};
    const std::vector<Surface> scene = {Surface::facing(1000.0, 1.0), Surface::floor(200.0, 1.0),
                                        face};
    const struct {
        int line;
        const char *what;
        double u, v;
        int surface;
        double dist;
    } rows[] = {
        {__LINE__, "face on the axis", 100, 50, 2, 500.0},
        {__LINE__, "face, a = 0.05", 110, 50, 2, 500.0 * std::sqrt(1.0025)},
        {__LINE__, "beside the face: wall, a = 0.15", 130, 50, 0, 1000.0 * std::sqrt(1.0225)},
        {__LINE__, "wall, r = (1, 0, 1)", 300, 50, 0, 1000.0 * std::sqrt(2.0)},
        {__LINE__, "above the axis: wall, b = -0.2", 100, 10, 0, 1000.0 * std::sqrt(1.04)},
        {__LINE__, "floor beyond the wall: wall, r = (0.15, 0.1, 1)", 130, 70, 0,
         1000.0 * std::sqrt(1.0325)},
        {__LINE__, "floor at z = 500, b = 0.4", 100, 130, 1, 500.0 * std::sqrt(1.16)},
        {__LINE__, "floor at z = 400, r = (0.5, 0.5, 1)", 200, 150, 1, 400.0 * std::sqrt(1.5)},
    };
    for (const auto &r : rows) {
        const RayHit hit = cast_ray(scene, lens, r.u, r.v);
        EXPECT_EQ(hit.surface, r.surface) << "line " << r.line << ": " << r.what;
        EXPECT_NEAR(hit.dist, r.dist, 1e-9) << "line " << r.line << ": " << r.what;
    }
}

TEST(SceneGeom, RenderRefusesAPixelThatSeesNothing)
{
    // A floor alone: the rows above the axis look into the void.
    const Pinhole lens{4.0, 2.0, 10.0, 10.0};
    EXPECT_THROW(render({Surface::floor(100.0, 1.0)}, lens, 8, 4), std::invalid_argument);
    std::vector<int> seen;
    const Scene s = render({Surface::facing(700.0, 321.0)}, lens, 8, 4, &seen);
    EXPECT_DOUBLE_EQ(s.dist_mm[2 * 8 + 4], 700.0);
    EXPECT_DOUBLE_EQ(s.amplitude(0), 321.0);
    EXPECT_EQ(seen, std::vector<int>(32, 0));
}

} // namespace
