// Capture recording while another caller changes parameters: the frame path
// creates the replay stream and appends frames while the parameter path
// writes properties into the same recording.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "record/vz_oni.h"
#include "vz_test_util.h"
#include "vzt_cap_fixture.h"

namespace {

// Collects what the reader reports. The set keeps each distinct region value once, however many
// times the same bytes were written. The vector keeps every replay frame's bytes in file order.
struct Seen {
    std::set<std::string> rois;
    std::vector<std::string> frames;
};

// Reader property callback that keeps only general properties named VZ_FRAME_ROI_INFO. It copies
// exactly size bytes, so values holding zero bytes stay whole.
void on_prop(oni_reader_t *, int kind, const char *name, const void *value, uint32_t size,
             void *arg)
{
    if (kind == ONI_PROP_GENERAL && std::strcmp(name, "VZ_FRAME_ROI_INFO") == 0)
        static_cast<Seen *>(arg)->rois.insert(std::string(static_cast<const char *>(value), size));
}

// A region record in which every byte equals fill. A write torn between two setter values would
// match none of these.
std::string roi_bytes(uint8_t fill)
{
    return std::string(sizeof(vezor_param_roi_t), (char)fill);
}

TEST(CapRecMt, FramesAndParameterPropertiesFromTwoThreadsAllLand)
{
    const uint32_t F = 3000;
    const int batches = 20;
    vzt::TempDir dir;
    std::string file = dir.path() + "/rec.oni";
    vzt::CapDev c;
    ASSERT_TRUE(c.open);
    vezor_cap_cfg_t cfg = {};
    cfg.cache_frames_cnt = 10;
    cfg.fname_replay = &file[0];
    cfg.en_save_replay = 1;
    ASSERT_TRUE(vezor_cap_config_set(&c.d, &cfg));
    ASSERT_TRUE(vezor_cap_start(&c.d));

    // Region changes touch no mirrored handle field, only the recording.
    std::atomic<bool> done{false};
    // Alternates fills 1 and 2 until the frame loop ends. It yields on each pass so parameter
    // writes interleave with frame appends.
    std::thread setter([&] {
        uint8_t fill = 1;
        while (!done.load()) {
            vezor_param_item_t it;
            std::memset(static_cast<void *>(&it), 0, sizeof it);
            it.param_id = PARAM_ROI;
            it.param_val_len = sizeof(vezor_param_roi_t);
            std::memset(&it.param_val.roi, fill, sizeof(vezor_param_roi_t));
            vezor_param_batch_set(&c.d, &it, 1);
            fill = fill == 1 ? 2 : 1;
            std::this_thread::yield();
        }
    });
    std::vector<uint8_t> buf(F);
    for (int b = 0; b < batches; b++) {
        vzt::cap_push_frames(1, F, (uint16_t)b, 30, 50);
        vzt::cap_wait_idle();
        // One frame per request, so the replay stream gets an append on each pass while the setter
        // is writing.
        EXPECT_EQ(vezor_cap_get_frames(&c.d, 1, buf.data(), F, nullptr), 1);
    }
    // The setter is joined before the stop, so no parameter write overlaps closing the recording.
    done = true;
    setter.join();
    ASSERT_TRUE(vezor_cap_stop(&c.d));

    Seen seen;
    oni_reader_t *r = oni_reader_open(file.c_str(), on_prop, &seen);
    ASSERT_TRUE(r);
    oni_istream_t *s = oni_reader_find_stream_by_name(r, "VZ_REPLAY");
    ASSERT_TRUE(s);
    for (;;) {
        // Reading ends at the first result of zero or below.
        int n = oni_istream_get_frame(s, buf.data(), F, nullptr, nullptr);
        if (n <= 0)
            break;
        seen.frames.emplace_back(reinterpret_cast<const char *>(buf.data()), (size_t)n);
    }
    oni_reader_close(r);
    ASSERT_EQ(seen.frames.size(), (size_t)batches);
    // Checks bytes 0, 997, 1994 and 2991 of each 3000-byte frame against the pattern for its
    // index.
    for (int b = 0; b < batches; b++)
        for (uint32_t i = 0; i < F; i += 997)
            ASSERT_EQ((uint8_t)seen.frames[b][i], vzt::frame_byte((uint16_t)b, i)) << b << " " << i;
    // Whole regions only: the one read at creation (the camera answers
    // zeros) or one the setter sent.
    for (const std::string &roi : seen.rois)
        EXPECT_TRUE(roi == roi_bytes(0) || roi == roi_bytes(1) || roi == roi_bytes(2));
}

} // namespace
