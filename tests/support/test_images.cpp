/*
 * Fills a w x h image from a Mersenne Twister seeded with 'seed', each value uniform over [lo, hi]
 * inclusive.
 */
#include "test_images.h"

#include <random>

namespace vzt {

std::vector<uint16_t> random_u16(int w, int h, uint32_t seed, int lo, int hi)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<uint16_t> v((size_t)w * h);
    for (auto &x : v)
        x = (uint16_t)d(rng);
    return v;
}

} // namespace vzt
