// The calling thread's word that its last call on a device was refused for
// the device's close (vz_dev_take_refused_closed, which the Python module
// turns into "device is closed"): a request keeps its own word whatever
// the callbacks it runs call, and a snapshot whose start a close refused
// says so.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/vz_dev_priv.h"
#include "vzt_cap_fixture.h"
#include "vzt_sync.h"

namespace {

using vzt::CapDev;

// What the frame callback saw of its own call on a record with no device.
bool g_inner_refused = false;
int g_inner_calls = 0;

void calls_a_record_not_open(vezor_dev_t *, vezor_frame_t *)
{
    vezor_dev_t never = {};
    vezor_dev_info_t info;
    g_inner_calls++;
    vezor_dev_get_info(&never, &info);
    // Taken here, or left for the request: both are the callback's own.
    if (g_inner_calls == 1)
        g_inner_refused = vz_dev_take_refused_closed();
}

TEST(RefusedWord, ACallbacksCallOnARecordNotOpenLeavesTheRequestsWord)
{
    const uint32_t F = 400;
    const struct Row {
        int line;
        bool snapshot;
    } rows[] = {{__LINE__, false}, {__LINE__, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "line " << row.line);
        CapDev c;
        ASSERT_TRUE(c.open);
        vezor_cap_cfg_t cfg = vzt::cap_cfg(10);
        cfg.on_frame_ready = calls_a_record_not_open;
        ASSERT_TRUE(vezor_cap_config_set(&c.d, &cfg));
        g_inner_refused = false;
        g_inner_calls = 0;
        std::vector<uint8_t> buf(2 * F);
        if (row.snapshot) {
            vzt::cap_push_frames(1, F, 0, 10, 25);
            EXPECT_TRUE(vezor_cap_snapshot(&c.d, buf.data(), F, nullptr));
        } else {
            ASSERT_TRUE(vezor_cap_start(&c.d));
            vzt::cap_push_frames(2, F, 0, 10, 25);
            EXPECT_EQ(vezor_cap_get_frames(&c.d, 2, buf.data(), 2 * F, nullptr), 2);
        }
        EXPECT_GE(g_inner_calls, 1);
        EXPECT_TRUE(g_inner_refused) << "the callback's own call was refused";
        EXPECT_FALSE(vz_dev_take_refused_closed()) << "the request was carried out";
        vezor_cap_stop(&c.d);
    }
}

TEST(RefusedWord, ASnapshotWhoseStartACloseRefusedIsRefused)
{
    CapDev c;
    ASSERT_TRUE(c.open);
    ASSERT_TRUE(c.configure(10));
    vezor_dev_priv_t *p = static_cast<vezor_dev_priv_t *>(c.d.handler);
    // The transport refuses the start once a close on another thread has
    // claimed the device (a camera being closed takes no start).
    std::thread closer;
    c.cam().cap_start_hook = [&] {
        closer = std::thread([&] { vezor_dev_close(&c.d); });
        vzt::spin_until([&] { return p->closing.load() != 0; }, "the close claims the device");
        return false;
    };
    std::vector<uint8_t> buf(400);
    EXPECT_FALSE(vezor_cap_snapshot(&c.d, buf.data(), (uint32_t)buf.size(), nullptr));
    EXPECT_TRUE(vz_dev_take_refused_closed());
    closer.join();
    EXPECT_EQ(c.d.handler, nullptr);
}

} // namespace
