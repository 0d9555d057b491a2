// Replay-file transport under the device core: a recording opened by its
// "file://" URI, its recorded parameters pushed to the device again from
// the reader thread while a caller thread reads parameters, rewinds and
// seeks (lock order checked by ThreadSanitizer).
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/vz_util.h"
#include "core/vz_dev_priv.h"
#include "ll/vz_file_ll.h"
#include "replay_rec.h"
#include "vz_test_util.h"
#include "vzt_sync.h"

namespace {

std::atomic<int> g_frames{0};

void count_frames(vezor_ll_dev_t *, int evt, void *, uint32_t len, void *)
{
    if (evt == 0 && len != VZ_STREAM_HDR_SIZE)
        g_frames++;
}

TEST(FileLlDevice, RecordedParametersPushedAgainFromTheReaderThread)
{
    vzt::TempDir dir;
    std::string log = dir.file("log.txt");
    vezor_init(log.c_str());
    vezor_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_DEBUG, LOG_LEVEL_NONE);

    vzt::ReplayRec rec = vzt::replay_basic(4, 64, 400);
    vezor_param_roi_t roi;
    std::memset(&roi, 0, sizeof roi);
    roi.erow = 3;
    roi.ecol = 7;
    rec.stream.push_back(vzt::prop_gen("VZ_FRAME_ROI_INFO", &roi, sizeof roi));
    rec.stream.push_back(vzt::prop_int("VZ_FRAME_MOD_FREQ1", 20000000));
    ASSERT_TRUE(vzt::write_replay(dir.file("r.oni"), rec));

    std::string uri = "file://" + dir.file("r.oni");
    vezor_dev_t *dev = vezor_dev_open_by_uri(uri.c_str());
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(std::string(dev->product), "VZ-K0-REPLAY");
    // The transport's own calls on the handle's transport device: this tests
    // the transport under a real core, not the core's capture calls.
    vezor_dev_priv_t *p = vz_dev_priv(dev);

    g_frames = 0;
    ASSERT_TRUE(vezor_ll_cap_start(&p->ll, 1, count_frames, nullptr));
    std::atomic<bool> done{false};
    std::thread caller([&] {
        // What a caller does while the reader thread pushes: parameter
        // gets, rewinds and seeks. (Parameter sets are left out: the core's
        // follow-up of a set writes the handle's cached values without a
        // lock, so a caller's set races with a push whatever the transport.)
        for (int i = 0; !done; i++) {
            vezor_param_item_t it[2];
            std::memset(it, 0, sizeof it);
            it[0].param_id = PARAM_MOD_FREQ;
            it[1].param_id = PARAM_FRAME_RATE;
            vezor_param_batch_get(dev, it, 2);
            if (i % 3 == 0)
                vezor_ll_dev_reset(&p->ll, 0);
            else if (i % 3 == 1)
                vezor_ll_cap_seek(&p->ll, 1, VZ_SEEK_SET);
            else
                vezor_ll_cap_start(&p->ll, 1, count_frames, nullptr);
            vezor_ll_cap_wait(&p->ll); // the next frame, as a frame request asks for it
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    vzt::spin_until([] { return g_frames.load() >= 30; }, "30 frames pushed beside the caller");
    done = true;
    caller.join();
    EXPECT_GE(g_frames.load(), 30);
    vezor_ll_cap_stop(&p->ll);
    vezor_dev_close(dev);
    vezor_uninit();

    // Each rewind met the recorded values again and pushed them through the
    // core down to this transport's parameter set.
    std::string text = vzt::read_file(log);
    for (const char *want : {"REP: fps set to 400\n", "REP: mod_freq set to 12000000\n",
                             "REP_SET: mod freq to 12000000\n",
                             "REP: mod_freq set to 12000000 20000000\n"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
}

} // namespace
