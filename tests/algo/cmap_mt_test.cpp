// The colour-map context shared by threads: palette changes race with
// mappings, and every mapping must come out whole in one palette (the
// palette is taken once per call, under the context's mutex).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "algo/vz_cmap.h"

namespace {

TEST(CmapMt, EachMappingUsesOnePalette)
{
    vz_cmap_ctx_t ctx{};
    vz_cmap_init(&ctx, 30000);
    const int n = 4096;
    std::vector<uint16_t> src(n);
    for (int i = 0; i < n; i++)
        src[i] = (uint16_t)(1 + i % 4000);

    // The two possible answers, mapped alone.
    const uint32_t pals[2] = {VEZOR_CMAP_JET, VEZOR_CMAP_VIRIDIS};
    std::vector<uint8_t> want[2];
    for (int k = 0; k < 2; k++) {
        want[k].resize(3 * n);
        vz_cmap_set_palette(&ctx, pals[k]);
        uint8_t *o = want[k].data();
        ASSERT_EQ(vz_cmap_u16_to_rgb(&ctx, src.data(), n, o, o + 1, o + 2, 3, 0, 4000, 0), 0);
    }

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread flipper([&] {
        for (int i = 0; !stop; i++) {
            vz_cmap_set_palette(&ctx, pals[i & 1]);
            (void)vz_cmap_get_color(&ctx, 1000 + i % 2000);
        }
    });
    std::vector<std::thread> mappers;
    for (int t = 0; t < 3; t++)
        mappers.emplace_back([&] {
            std::vector<uint8_t> out(3 * n);
            for (int r = 0; r < 200; r++) {
                uint8_t *o = out.data();
                vz_cmap_u16_to_rgb(&ctx, src.data(), n, o, o + 1, o + 2, 3, 0, 4000, r & 1);
                if (!(r & 1) && out != want[0] && out != want[1])
                    bad++;
                (void)vz_cmap_get_palette(&ctx);
            }
        });
    for (auto &m : mappers)
        m.join();
    stop = true;
    flipper.join();
    EXPECT_EQ(bad.load(), 0);
    vz_cmap_uninit(&ctx);
}

} // namespace
