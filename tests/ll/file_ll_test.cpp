// Replay-file transport: opening recordings, the recorded state mirrored
// into parameter answers, and the calibration file extracted at open.
#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/vz_util.h"
#include "ll/vz_file_ll.h"
#include "log_capture.h"
#include "replay_rec.h"
#include "vz_test_util.h"

namespace {

struct ReplayDev {
    vezor_ll_dev_t ll;
    vezor_ll_host_t host = {}; // no device above: only the path prefix
    std::string name;
    explicit ReplayDev(const std::string &path, const char *prefix = "") : name(path)
    {
        std::memset(&ll, 0, sizeof ll);
        ll.if_info.type = DEV_IF_FILE;
        ll.if_info.info.fil.fname = &name[0];
        host.path_prefix = prefix;
        ll.host = &host;
    }
    ~ReplayDev()
    {
        if (ll.priv)
            file_ll_ops.dev_close(&ll);
    }
    bool open() { return file_ll_ops.dev_open(&ll); }
    std::vector<uint8_t> get(int id)
    {
        vezor_ll_param_item_t it;
        std::memset(&it, 0xA5, sizeof it);
        it.param_id = (uint8_t)id;
        it.param_val_len = 3; // kept by parameters a recording does not know
        EXPECT_TRUE(file_ll_ops.param_get(&ll, &it, 1));
        const uint8_t *v = reinterpret_cast<const uint8_t *>(&it.param_val);
        size_t n = it.param_val_len < sizeof it.param_val ? it.param_val_len : sizeof it.param_val;
        return std::vector<uint8_t>(v, v + n);
    }
    void set_u32(int id, uint32_t v)
    {
        vezor_ll_param_item_t it;
        std::memset(&it, 0, sizeof it);
        it.param_id = (uint8_t)id;
        it.param_val_len = 4;
        vz_wr_u32le(&it.param_val, v);
        EXPECT_TRUE(file_ll_ops.param_set(&ll, &it, 1));
    }
};

std::vector<uint8_t> bytes(std::initializer_list<int> b)
{
    std::vector<uint8_t> v;
    for (int x : b)
        v.push_back((uint8_t)x);
    return v;
}

TEST(FileLl, OpenRefusesWhatItCannotReplay)
{
    vzt::TempDir dir;
    vzt::ReplayRec depth_only = vzt::replay_basic(2, 64, 10);
    depth_only.stream_name = "VZ_DEPTH";
    ASSERT_TRUE(vzt::write_replay(dir.file("depth.oni"), depth_only));
    vzt::write_replay(dir.file("ok.oni"), vzt::replay_basic(2, 64, 10));
    {
        std::string junk(100, 'x');
        FILE *f = fopen(dir.file("junk.oni").c_str(), "wb");
        fwrite(junk.data(), 1, junk.size(), f);
        fclose(f);
    }
    struct Row {
        int line;
        const char *label;
        std::string path;
        int if_type;
        const char *log;
    } rows[] = {
        {__LINE__, "no VZ_REPLAY stream", dir.file("depth.oni"), DEV_IF_FILE,
         "No replay stream found in "},
        {__LINE__, "missing file", dir.file("none.oni"), DEV_IF_FILE, nullptr},
        {__LINE__, "not a recording", dir.file("junk.oni"), DEV_IF_FILE, nullptr},
        {__LINE__, "a USB record", dir.file("ok.oni"), DEV_IF_USB, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        vzt::LogCapture log;
        ReplayDev d(r.path);
        d.ll.if_info.type = (vezor_dev_if_e)r.if_type;
        EXPECT_FALSE(d.open());
        EXPECT_EQ(d.ll.priv, nullptr);
        EXPECT_EQ(d.ll.ops, nullptr);
        if (r.log) {
            EXPECT_TRUE(log.has(r.log)) << log.text();
        }
    }
    ReplayDev ok(dir.file("ok.oni"));
    ASSERT_TRUE(ok.open());
    EXPECT_EQ(ok.ll.ops, &file_ll_ops);
    // A second open of the same record is refused and leaves it working.
    EXPECT_FALSE(ok.open());
    EXPECT_NE(ok.ll.priv, nullptr);
    EXPECT_TRUE(file_ll_ops.cap_start(&ok.ll, 0, nullptr, nullptr));
}

TEST(FileLl, ParametersAnsweredFromTheRecording)
{
    vzt::TempDir dir;
    vzt::ReplayRec rec = vzt::replay_basic(2, 64, 10);
    // Old 16-byte region: corners 0,319,0,119, pixel size 4, frame size 16.
    uint8_t roi[16] = {0};
    vz_wr_u16le(roi + 2, 319);
    vz_wr_u16le(roi + 6, 119);
    vz_wr_u32le(roi + 8, 4);
    vz_wr_u32le(roi + 12, 16);
    rec.stream.push_back(vzt::prop_gen("VZ_FRAME_ROI_INFO", roi, sizeof roi));
    rec.stream.push_back(vzt::prop_int("VZ_CONF_INTG2_US", 250));
    rec.stream.push_back(vzt::prop_int("VZ_FRAME_MOD_FREQ1", 20000000));
    ASSERT_TRUE(vzt::write_replay(dir.file("r.oni"), rec));
    ReplayDev d(dir.file("r.oni"));
    ASSERT_TRUE(d.open());

    // 12 MHz = 0x00B71B00, 20 MHz = 0x01312D00. The device id's high word
    // is the serial 5; its low word packs part 0x12, wafer 0x34, chip 0x5678.
    struct Row {
        int line;
        int id;
        std::vector<uint8_t> want;
    } rows[] = {
        {__LINE__, PARAM_MOD_FREQ, bytes({0x00, 0x1B, 0xB7, 0x00})},
        {__LINE__, PARAM_INFO_PRODUCT, bytes({'V', 'Z', '-', 'K', '0', '-', 'R', 'E', 'P', 'L', 'A', 'Y'})},
        // ROI raises the capability to 320 x 240; no recorded maxima: 60 fps, 1500 us.
        {__LINE__, PARAM_INFO_CAPABILITY, bytes({0x40, 1, 0xF0, 0, 2, 0, 60, 0, 0xDC, 5, 0, 0})},
        {__LINE__, PARAM_INFO_SERIAL, bytes({5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {__LINE__, PARAM_INFO_VERSION, bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {__LINE__, PARAM_INFO_SENSOR, bytes({0x12, 0, 0x78, 0x56, 0x34, 0})},
        // srow 0, erow 239, scol 0, ecol 319, binning 1, max frame size 16
        {__LINE__, PARAM_ROI, bytes({0, 0, 0xEF, 0, 0, 0, 0x3F, 1, 1, 16, 0, 0, 0})},
        {__LINE__, PARAM_FRAME_FORMAT, bytes({2, 0, 0, 0})},
        {__LINE__, PARAM_FRAME_RATE, bytes({10, 0, 0, 0})},
        {__LINE__, PARAM_INTG_TIME, bytes({0xF4, 1, 0, 0})},
        {__LINE__, PARAM_HDR_INTG_TIME, bytes({0xFA, 0, 0, 0})},
        // The recorded 0 after 12 MHz left the first dual frequency alone.
        {__LINE__, PARAM_DUAL_MOD_FREQ, bytes({0x00, 0x1B, 0xB7, 0x00, 0x00, 0x2D, 0x31, 0x01})},
        {__LINE__, PARAM_TEMP, bytes({0, 0, 0})},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line);
        EXPECT_EQ(d.get(r.id), r.want);
    }

    // Frame rates: 0 is sync mode, where a rate changes nothing; above 999
    // is simulation mode again, where a rate is taken.
    d.set_u32(PARAM_FRAME_RATE, 0);
    d.set_u32(PARAM_FRAME_RATE, 25);
    EXPECT_EQ(d.get(PARAM_FRAME_RATE), bytes({10, 0, 0, 0}));
    d.set_u32(PARAM_FRAME_RATE, 1000);
    d.set_u32(PARAM_FRAME_RATE, 25);
    EXPECT_EQ(d.get(PARAM_FRAME_RATE), bytes({25, 0, 0, 0}));

    // Commands and registers are taken and change nothing.
    uint32_t regs[2] = {7, 9};
    EXPECT_TRUE(file_ll_ops.reg_read(&d.ll, 0, 0, regs, 2));
    EXPECT_EQ(regs[0], 7u);
    EXPECT_TRUE(file_ll_ops.exe_cmd(&d.ll, 1, 3, 0, regs, 8, 100));
}

TEST(FileLl, CalibrationFileExtractedIntoThePathPrefix)
{
    vzt::TempDir dir;
    vzt::ReplayRec rec = vzt::replay_basic(1, 64, 10);
    // Pieces as a capture writes them: 524288 bytes, then the rest.
    std::vector<uint8_t> calib = vzt::replay_frame(77, 600000);
    rec.device.push_back(vzt::prop_str("VZ_FILENAME_CALIB", "/somewhere/else/vezor_param_1.bin"));
    rec.device.push_back(vzt::prop_gen("VZ_FILEDATA_CALIB", calib.data(), 524288));
    rec.device.push_back(
        vzt::prop_gen("VZ_FILEDATA_CALIB", calib.data() + 524288, calib.size() - 524288));
    ASSERT_TRUE(vzt::write_replay(dir.file("c.oni"), rec));

    std::string prefix = dir.path() + "/";
    {
        ReplayDev d(dir.file("c.oni"), prefix.c_str());
        ASSERT_TRUE(d.open());
        // Read again on every capture start, never written again.
        ASSERT_TRUE(file_ll_ops.cap_start(&d.ll, 0, nullptr, nullptr));
    }
    // ((wafer 0x34 << 16) | chip 0x5678) ^ serial 5
    std::string want = prefix + "vezor_param_" + std::to_string((0x34u << 16 | 0x5678u) ^ 5u) + ".bin";
    std::string got = vzt::read_file(want);
    ASSERT_EQ(got.size(), calib.size());
    EXPECT_EQ(std::memcmp(got.data(), calib.data(), calib.size()), 0);
    EXPECT_FALSE(vzt::file_exists("/somewhere/else/vezor_param_1.bin"));
}

// The live camera's calibration file under the same name survives byte for
// byte an open that is then refused; an open that succeeds replaces it
// whole. Either way nothing else is left in the folder.
TEST(FileLl, CalibrationFileReplacedOnlyByAnOpenThatSucceeds)
{
    vzt::TempDir dir;
    std::vector<uint8_t> calib = vzt::replay_frame(78, 70000);
    const std::string live = "the live camera's calibration\n";
    struct Row {
        int line;
        const char *label;
        const char *stream;
        bool opens;
    } rows[] = {
        {__LINE__, "no replay stream: refused", "VZ_DEPTH", false},
        {__LINE__, "a replay: opened", "VZ_REPLAY", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        vzt::TempDir prefix;
        vzt::ReplayRec rec = vzt::replay_basic(1, 64, 10);
        rec.stream_name = r.stream;
        rec.device.push_back(vzt::prop_str("VZ_FILENAME_CALIB", "vezor_param_1.bin"));
        rec.device.push_back(vzt::prop_gen("VZ_FILEDATA_CALIB", calib.data(), calib.size()));
        ASSERT_TRUE(vzt::write_replay(dir.file("c.oni"), rec));
        std::string name = "vezor_param_" + std::to_string((0x34u << 16 | 0x5678u) ^ 5u) + ".bin";
        std::string target = prefix.file(name);
        FILE *f = fopen(target.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs(live.c_str(), f);
        fclose(f);

        const std::string pre = prefix.path() + "/";
        {
            vzt::LogCapture log;
            ReplayDev d(dir.file("c.oni"), pre.c_str());
            EXPECT_EQ(d.open(), r.opens);
        }
        std::string got = vzt::read_file(target);
        if (r.opens)
            EXPECT_TRUE(got.size() == calib.size() &&
                        std::memcmp(got.data(), calib.data(), calib.size()) == 0);
        else
            EXPECT_EQ(got, live);
        std::vector<std::string> names;
        if (DIR *dp = opendir(prefix.path().c_str())) {
            while (dirent *e = readdir(dp))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            closedir(dp);
        }
        EXPECT_EQ(names, std::vector<std::string>{name});
    }
}

} // namespace
