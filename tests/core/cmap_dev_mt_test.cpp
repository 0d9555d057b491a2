// Colour maps from several threads at once: each call with its own
// configuration gets its own palette, whatever the others map with or
// select meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vezor.h"

namespace {

TEST(CmapMt, ConfigurationsKeepTheirPalettes)
{
    vezor_init("");
    // 512 samples stepping by 8 run from 0 to 4088, so over the range 0 .. 4096 every sample is
    // inside the range and many palette entries are used.
    std::vector<uint16_t> src(512);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (uint16_t)(i * 8);
    const vezor_cmap_palette_e pals[2] = {VEZOR_CMAP_JET, VEZOR_CMAP_GRAY};
    std::vector<uint8_t> want[2];
    for (int t = 0; t < 2; t++) {
        const vezor_cmap_cfg_t cfg = {pals[t], 0};
        want[t].resize(src.size() * 3);
        // The reference pixels are made on one thread before any other thread starts, so each
        // mapper can compare every one of its runs against the buffer for its own palette.
        ASSERT_EQ(vezor_cmap_dist_u16_to_RGB(want[t].data(), (int)want[t].size(), src.data(),
                                             (int)src.size(), VEZOR_CMAP_OUTFMT_RGB, 0, 4096, &cfg),
                  (int)src.size());
    }
    // Jet and gray must differ, or a mapper that picked up the other mapper's palette would go
    // unnoticed.
    ASSERT_NE(want[0], want[1]);

    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    // The selector keeps switching the selected palette between two others that neither mapper
    // configures, for as long as the mappers run.
    std::thread selector([&] {
        for (int i = 0; !stop; i++)
            vezor_cmap_palette_set(i % 2 ? VEZOR_CMAP_HOT : VEZOR_CMAP_BONE);
    });
    std::vector<std::thread> mappers;
    for (int t = 0; t < 2; t++)
        mappers.emplace_back([&, t] {
            const vezor_cmap_cfg_t cfg = {pals[t], 0};
            std::vector<uint8_t> out(src.size() * 3);
            for (int i = 0; i < 300; i++) {
                vezor_cmap_dist_u16_to_RGB(out.data(), (int)out.size(), src.data(), (int)src.size(),
                                           VEZOR_CMAP_OUTFMT_RGB, 0, 4096, &cfg);
                if (out != want[t])
                    wrong++;
            }
        });
    for (auto &m : mappers)
        m.join();
    // stop is set only after both mappers have joined, so the selector keeps switching through the
    // whole mapping phase.
    stop = true;
    selector.join();
    EXPECT_EQ(wrong, 0);
    vezor_uninit();
}

} // namespace
