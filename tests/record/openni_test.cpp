// OpenNI 2's own playback device, an outside reader of the format, opens
// recordings made by our writer (depth and IR streams, stored as they are or
// with the 16zT codec) and reads them frame for frame.
#include <OpenNI.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "record/vz_oni.h"
#include "vz_test_util.h"

// OpenNI 2 keeps allocations until the process ends and unloads its drivers
// at shutdown, so its leaks cannot even be named for a suppression: leak
// detection is off for this one binary (the writer's own tests keep it).
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off()
{
    return 1;
}

namespace {

constexpr int kW = 64, kH = 48, kFrames = 5;

std::vector<uint16_t> pattern(int stream, int i, uint32_t max_value)
{
    std::vector<uint16_t> px(kW * kH);
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            uint32_t v = 500 + (uint32_t)(x * 13 + y * 7 + i * 101 + stream * 1000);
            if ((x + y + i) % 17 == 0)
                v = 0;
            px[y * kW + x] = (uint16_t)(v % max_value);
        }
    return px;
}

void record(const std::string &path, uint32_t depth_codec)
{
    oni_writer_t *w = oni_writer_open(path.c_str());
    ASSERT_NE(w, nullptr);
    oni_stream_info_t di{ONI_NODE_DEPTH, "VZ_DEPTH", 100, 4096, kW, kH, 2, 30};
    oni_stream_info_t ii{ONI_NODE_IR, "VZ_IR", 203, 16384, kW, kH, 2, 30};
    oni_ostream_t *d = oni_ostream_open_codec(w, &di, depth_codec);
    oni_ostream_t *ir = oni_ostream_open(w, &ii);
    ASSERT_TRUE(d && ir);
    for (int i = 0; i < kFrames; i++) {
        auto a = pattern(0, i, 4096), b = pattern(1, i, 16384);
        ASSERT_EQ(oni_ostream_save_frame(d, a.data(), kW * kH * 2, 33333ull * (i + 1)), 0);
        ASSERT_EQ(oni_ostream_save_frame(ir, b.data(), kW * kH * 2, 33333ull * (i + 1) + 10), 0);
    }
    ASSERT_EQ(oni_writer_close(w), 0);
}

class OpenNI2Playback : public testing::TestWithParam<uint32_t> {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(openni::OpenNI::initialize(), openni::STATUS_OK)
                                       << openni::OpenNI::getExtendedError(); }
    static void TearDownTestSuite() { openni::OpenNI::shutdown(); }
};

TEST_P(OpenNI2Playback, ReadsDepthAndIrFrameForFrame)
{
    vzt::TempDir dir;
    std::string path = dir.file("rec.oni");
    record(path, GetParam());

    openni::Device dev;
    ASSERT_EQ(dev.open(path.c_str()), openni::STATUS_OK) << openni::OpenNI::getExtendedError();
    ASSERT_TRUE(dev.isFile());
    openni::PlaybackControl *pc = dev.getPlaybackControl();
    ASSERT_NE(pc, nullptr);
    pc->setRepeatEnabled(false);
    pc->setSpeed(-1); // manual: one frame per read

    struct Stream {
        openni::SensorType sensor;
        int index;
        uint32_t max_value;
        openni::PixelFormat format;
        openni::VideoStream vs;
    } streams[] = {{openni::SENSOR_DEPTH, 0, 4096, openni::PIXEL_FORMAT_DEPTH_1_MM, {}},
                   {openni::SENSOR_IR, 1, 16384, openni::PIXEL_FORMAT_GRAY16, {}}};
    for (Stream &st : streams) {
        ASSERT_EQ(st.vs.create(dev, st.sensor), openni::STATUS_OK)
            << openni::OpenNI::getExtendedError();
        openni::VideoMode mode = st.vs.getVideoMode();
        EXPECT_EQ(mode.getResolutionX(), kW);
        EXPECT_EQ(mode.getResolutionY(), kH);
        EXPECT_EQ(mode.getFps(), 30);
        EXPECT_EQ(mode.getPixelFormat(), st.format);
        EXPECT_EQ(pc->getNumberOfFrames(st.vs), kFrames);
    }
    // In manual playback the streams advance together: read them in turn. A
    // frame that never comes would block the read, so a watchdog ends the run.
    alarm(60);
    for (Stream &st : streams)
        ASSERT_EQ(st.vs.start(), openni::STATUS_OK);
    for (int i = 0; i < kFrames; i++) {
        for (Stream &st : streams) {
            SCOPED_TRACE(testing::Message() << "stream " << st.index << " frame " << i);
            openni::VideoFrameRef f;
            ASSERT_EQ(st.vs.readFrame(&f), openni::STATUS_OK);
            ASSERT_TRUE(f.isValid());
            EXPECT_EQ(f.getWidth(), kW);
            EXPECT_EQ(f.getHeight(), kH);
            EXPECT_EQ(f.getFrameIndex(), i + 1);
            ASSERT_EQ(f.getDataSize(), kW * kH * 2);
            auto want = pattern(st.index, i, st.max_value);
            EXPECT_EQ(0, std::memcmp(f.getData(), want.data(), kW * kH * 2));
        }
    }
    alarm(0);
    for (Stream &st : streams) {
        st.vs.stop();
        st.vs.destroy();
    }
    dev.close();
}

INSTANTIATE_TEST_SUITE_P(Codecs, OpenNI2Playback, testing::Values(ONI_CODEC_NONE, ONI_CODEC_16ZT),
                         [](const testing::TestParamInfo<uint32_t> &p) {
                             return std::string(p.param == ONI_CODEC_NONE ? "Raw" : "Codec16zT");
                         });

} // namespace
