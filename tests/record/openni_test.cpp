// OpenNI 2's own playback device, an outside reader of the format, opens
// recordings made by our writer (depth and IR streams, stored as they are or
// with the 16zT codec) and reads them frame for frame.
#include <OpenNI.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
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

// Reads the recording through OpenNI 2 and returns what differs ("" when
// every frame matches). Runs in a child process that ends without OpenNI's
// teardown: its file player thread can touch destroyed streams while the
// device closes (a race inside libOniFile, seen as a crash under load), and
// that is not what this check is about.
std::string read_back(const std::string &path)
{
    std::ostringstream err;
    if (openni::OpenNI::initialize() != openni::STATUS_OK)
        return std::string("initialize: ") + openni::OpenNI::getExtendedError();
    static openni::Device dev;
    if (dev.open(path.c_str()) != openni::STATUS_OK)
        return std::string("open: ") + openni::OpenNI::getExtendedError();
    if (!dev.isFile())
        return "not a file device";
    openni::PlaybackControl *pc = dev.getPlaybackControl();
    if (!pc)
        return "no playback control";
    pc->setRepeatEnabled(false);
    pc->setSpeed(-1); // manual: one frame per read

    struct Stream {
        openni::SensorType sensor;
        int index;
        uint32_t max_value;
        openni::PixelFormat format;
        openni::VideoStream vs;
    };
    static Stream streams[] = {{openni::SENSOR_DEPTH, 0, 4096, openni::PIXEL_FORMAT_DEPTH_1_MM, {}},
                               {openni::SENSOR_IR, 1, 16384, openni::PIXEL_FORMAT_GRAY16, {}}};
    for (Stream &st : streams) {
        if (st.vs.create(dev, st.sensor) != openni::STATUS_OK)
            return std::string("create: ") + openni::OpenNI::getExtendedError();
        openni::VideoMode mode = st.vs.getVideoMode();
        if (mode.getResolutionX() != kW || mode.getResolutionY() != kH || mode.getFps() != 30 ||
            mode.getPixelFormat() != st.format)
            err << "stream " << st.index << ": mode " << mode.getResolutionX() << "x"
                << mode.getResolutionY() << "@" << mode.getFps() << " format "
                << mode.getPixelFormat() << "\n";
        if (pc->getNumberOfFrames(st.vs) != kFrames)
            err << "stream " << st.index << ": " << pc->getNumberOfFrames(st.vs) << " frames\n";
    }
    // In manual playback the streams advance together: read them in turn.
    for (Stream &st : streams)
        if (st.vs.start() != openni::STATUS_OK)
            return "start failed";
    for (int i = 0; i < kFrames; i++) {
        for (Stream &st : streams) {
            openni::VideoFrameRef f;
            if (st.vs.readFrame(&f) != openni::STATUS_OK || !f.isValid()) {
                err << "stream " << st.index << " frame " << i << ": no frame\n";
                return err.str();
            }
            auto want = pattern(st.index, i, st.max_value);
            if (f.getWidth() != kW || f.getHeight() != kH || f.getFrameIndex() != i + 1 ||
                f.getDataSize() != kW * kH * 2 ||
                std::memcmp(f.getData(), want.data(), kW * kH * 2) != 0)
                err << "stream " << st.index << " frame " << i << ": index " << f.getFrameIndex()
                    << ", " << f.getWidth() << "x" << f.getHeight() << ", " << f.getDataSize()
                    << " bytes, data " << (f.getDataSize() == kW * kH * 2 ? "differs" : "-")
                    << "\n";
        }
    }
    return err.str();
}

class OpenNI2Playback : public testing::TestWithParam<uint32_t> {};

TEST_P(OpenNI2Playback, ReadsDepthAndIrFrameForFrame)
{
    vzt::TempDir dir;
    std::string path = dir.file("rec.oni");
    record(path, GetParam());
    ASSERT_FALSE(HasFatalFailure());

    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pfd[0]);
        alarm(60); // a frame that never comes would block the read
        std::string e = read_back(path);
        if (write(pfd[1], e.data(), e.size()) < 0)
            _exit(3);
        _exit(e.empty() ? 0 : 1);
    }
    close(pfd[1]);
    std::string msg;
    char buf[512];
    ssize_t n;
    while ((n = read(pfd[0], buf, sizeof buf)) > 0)
        msg.append(buf, static_cast<size_t>(n));
    close(pfd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "reader died, signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << msg;
    EXPECT_EQ(msg, "");
}

INSTANTIATE_TEST_SUITE_P(Codecs, OpenNI2Playback, testing::Values(ONI_CODEC_NONE, ONI_CODEC_16ZT),
                         [](const testing::TestParamInfo<uint32_t> &p) {
                             return std::string(p.param == ONI_CODEC_NONE ? "Raw" : "Codec16zT");
                         });

} // namespace
