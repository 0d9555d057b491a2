// Test images shared by the filter tests.
#ifndef VZT_TEST_IMAGES_H
#define VZT_TEST_IMAGES_H

#include <cstdint>
#include <vector>

namespace vzt {

// A w x h image of values drawn uniformly from [lo, hi], the same for the
// same seed.
std::vector<uint16_t> random_u16(int w, int h, uint32_t seed, int lo = 0, int hi = 65535);

} // namespace vzt

#endif
