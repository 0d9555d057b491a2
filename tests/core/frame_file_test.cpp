// Frame files (raw, distance, gray) and PLY point clouds: round trips,
// hand-written files, hostile headers, and PLY files read back by an
// independent reader.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ply_reader.h"
#include "vezor.h"
#include "log_capture.h"
#include "vz_test_util.h"

namespace {

// Picks which save/load pair a table row goes through; PLY rows are only saved, since no PLY
// loader is used here.
enum Kind { RAW, DIST, GRAY, PLY };

// Creates or truncates the file at path; a failed ASSERT inside this void helper returns only from
// the helper, so the caller goes on and fails later on the file's contents.
void write_bytes(const std::string &path, const std::string &bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
}

// Little-endian byte strings for hand-written files, e.g. le16(1500) gives bytes 0xDC then 0x05;
// le32 puts the low 16 bits first.
std::string le16(uint16_t v) { return std::string{(char)(v & 0xff), (char)(v >> 8)}; }
std::string le32(uint32_t v) { return le16((uint16_t)v) + le16((uint16_t)(v >> 16)); }

// ---- round trips: every kind and sample type, two frames, then the end ----

TEST(FrameFile, RoundTripEveryKindAndSampleType)
{
    // Each row fixes the save format, the exact header line the file must start with, and elem,
    // the bytes per stored sample, which together fix the file's size.
    struct Row {
        int line;
        const char *label;
        Kind kind;
        vezor_frame_save_fmt_t fmt;
        const char *header; // what the file's first line must be
        size_t elem;
    } rows[] = {
        {__LINE__, "raw u16", RAW, VEZOR_FRAME_SAVE_UINT16, "VZ_RAW,U16,3,2,2,tagA\n", 2},
        {__LINE__, "raw u32", RAW, VEZOR_FRAME_SAVE_UINT32, "VZ_RAW,U32,3,2,2,tagA\n", 4},
        {__LINE__, "dist f32", DIST, VEZOR_FRAME_SAVE_FLOAT32, "VZ_DIST,F32,3,2\n", 4},
        {__LINE__, "dist u32", DIST, VEZOR_FRAME_SAVE_UINT32, "VZ_DIST,U32,3,2\n", 4},
        {__LINE__, "dist u16", DIST, VEZOR_FRAME_SAVE_UINT16, "VZ_DIST,U16,3,2\n", 2},
        {__LINE__, "gray u8", GRAY, VEZOR_FRAME_SAVE_UINT8, "VZ_GRAY,U8,3,2\n", 1},
        {__LINE__, "gray u16", GRAY, VEZOR_FRAME_SAVE_UINT16, "VZ_GRAY,U16,3,2\n", 2},
    };
    vzt::TempDir dir;
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        std::string path = dir.file(std::string(r.label) + ".vz");
        // Raw frames carry two planes here, so n is 3*2*2 = 12 samples for raw rows and 6 for the
        // others.
        const int w = 3, h = 2, planes = r.kind == RAW ? 2 : 1, n = w * h * planes;
        // Values every sample type holds exactly: distances in 1/8 m steps, so
        // that x 1000 and back is exact (saving truncates to millimetres).
        std::vector<uint16_t> raw0(n), raw1(n);
        std::vector<float> v0(n), v1(n);
        for (int i = 0; i < n; i++) {
            // raw0 spreads over the 16-bit range (i = 11 gives 45090) and raw1 counts down from
            // 65535, so a loss of high bits would show.
            raw0[i] = (uint16_t)(i * 4099 + 1);
            raw1[i] = (uint16_t)(65535 - i);
            v0[i] = r.kind == DIST ? (float)(i * 250 + 1500) / 1000.0f : (float)(i * 40);
            // The largest distance, 60 m, is 60000 mm and fits even the U16 form; gray values stay
            // within 0..255 (at most 200 and 255) so the U8 form keeps them too.
            v1[i] = r.kind == DIST ? (float)(60000 - 125 * i) / 1000.0f : (float)(255 - i);
        }
        int fd = vezor_file_open(path.c_str(), "wb");
        ASSERT_GE(fd, 0);
        for (int f = 0; f < 2; f++) {
            // Both frames go through one descriptor, and only the first save writes a header, as
            // the size check below counts one header line.
            bool ok = r.kind == RAW ? vezor_frame_save_raw(fd, r.fmt, f ? raw1.data() : raw0.data(),
                                                           n, w, h, planes, "tagA")
                      : r.kind == DIST
                          ? vezor_frame_save_distance(fd, r.fmt, f ? v1.data() : v0.data(), n, w, h)
                          : vezor_frame_save_gray(fd, r.fmt, f ? v1.data() : v0.data(), n, w, h);
            ASSERT_TRUE(ok);
        }
        ASSERT_EQ(vezor_file_close(fd), 0);
        std::string bytes = vzt::read_file(path);
        // For "raw u16": the header plus 2 frames x 12 samples x 2 bytes, i.e. 48 data bytes.
        ASSERT_EQ(bytes.size(), strlen(r.header) + 2 * n * r.elem);
        EXPECT_EQ(bytes.substr(0, strlen(r.header)), r.header);

        fd = vezor_file_open(path.c_str(), "rb");
        ASSERT_GE(fd, 0);
        for (int f = 0; f < 2; f++) {
            int gw = 0, gh = 0, gp = 0;
            char tag[40] = "";
            if (r.kind == RAW) {
                // The buffer has 5 spare slots filled with 0xBEEF: the loader must return n and
                // leave got[n] as it was, so it stops at the frame's size, not the buffer's.
                std::vector<uint16_t> got(n + 5, 0xBEEF);
                ASSERT_EQ(vezor_frame_load_raw(fd, got.data(), n + 5, &gw, &gh, &gp, tag, 40), n);
                EXPECT_EQ(std::vector<uint16_t>(got.begin(), got.begin() + n), f ? raw1 : raw0);
                EXPECT_EQ(got[n], 0xBEEF);
                EXPECT_EQ(gp, planes);
                EXPECT_STREQ(tag, "tagA");
            } else {
                std::vector<float> got(n);
                // Both float loaders turn the stored samples back into the exact floats that were
                // saved, for every sample type.
                int k = r.kind == DIST ? vezor_frame_load_distance(fd, got.data(), n, &gw, &gh)
                                       : vezor_frame_load_gray(fd, got.data(), n, &gw, &gh);
                ASSERT_EQ(k, n);
                EXPECT_EQ(got, f ? v1 : v0);
            }
            EXPECT_EQ(gw, w);
            EXPECT_EQ(gh, h);
        }
        uint16_t s16[64];
        float s32[64];
        // After the two frames the file is at its end: a third load returns 0, and null
        // out-pointers with a zero tag size are accepted there.
        int end = r.kind == RAW    ? vezor_frame_load_raw(fd, s16, 64, nullptr, nullptr, nullptr,
                                                          nullptr, 0)
                  : r.kind == DIST ? vezor_frame_load_distance(fd, s32, 64, nullptr, nullptr)
                                   : vezor_frame_load_gray(fd, s32, 64, nullptr, nullptr);
        EXPECT_EQ(end, 0);
        vezor_file_close(fd);
    }
}

// ---- saves: sizes, rounding to whole frames, refused arguments ----

TEST(FrameFile, SaveCases)
{
    // fmt is a plain int so rows can pass numbers no save accepts, such as 0 to raw or 3 to PLY.
    // As the labels show, formats 0, 1, 2 and 3 mean float, u32, u16 and u8. Distance and gray
    // saves given more values than w*h store only one frame: 1000 values at 10x10 write 100 U8
    // bytes, and 1000 at 320x2 write 640 U16 samples. Raw instead refuses a count that is not
    // w*h*planes, e.g. 307199.
    struct Row {
        int line;
        const char *label;
        Kind kind;
        int fmt;
        int count, w, h, planes;
        bool ok;
        const char *header; // nullptr: the file stays empty
        size_t data_bytes;
        const char *log;    // an ERROR text the call must write
    } rows[] = {
        {__LINE__, "raw 320x240x4 u16", RAW, 2, 320 * 240 * 4, 320, 240, 4, true,
         "VZ_RAW,U16,320,240,4,cam\n", 614400, nullptr},
        {__LINE__, "raw count not a whole frame", RAW, 2, 320 * 240 * 4 - 1, 320, 240, 4, false,
         nullptr, 0, "wrong param: raw_len=307199, w=320, h=240"},
        {__LINE__, "raw 0 planes", RAW, 2, 16, 4, 4, 0, false, nullptr, 0, "wrong param"},
        {__LINE__, "raw product beyond 64 bits", RAW, 2, 16, 1 << 30, 1 << 30, 1 << 30, false,
         nullptr, 0, "wrong param"},
        {__LINE__, "raw format float", RAW, 0, 16, 4, 4, 1, false, nullptr, 0,
         "wrong raw save format: 0"},
        {__LINE__, "dist 1000 values of 320x2", DIST, 2, 1000, 320, 2, 1, true,
         "VZ_DIST,U16,320,2\n", 640 * 2, nullptr},
        {__LINE__, "dist format u8", DIST, 3, 16, 4, 4, 1, false, nullptr, 0,
         "wrong distance save format: 3"},
        {__LINE__, "dist width 0", DIST, 0, 16, 0, 4, 1, false, nullptr, 0, nullptr},
        {__LINE__, "gray 1000 values of 10x10", GRAY, 3, 1000, 10, 10, 1, true,
         "VZ_GRAY,U8,10,10\n", 100, nullptr},
        {__LINE__, "gray format u32", GRAY, 1, 16, 4, 4, 1, false, nullptr, 0,
         "wrong gray save format: 1"},
        {__LINE__, "ply xyz of 10 floats", PLY, VEZOR_PCL_FORMAT_XYZ, 10, 0, 0, 0, false, nullptr,
         0, "wrong pcl_len: 10 for VEZOR_PCL_FORMAT_XYZ"},
        {__LINE__, "ply xyzi of 6 floats", PLY, VEZOR_PCL_FORMAT_XYZI, 6, 0, 0, 0, false, nullptr,
         0, "wrong pcl_len: 6 for VEZOR_PCL_FORMAT_XYZD/VEZOR_PCL_FORMAT_XYZI"},
        {__LINE__, "ply format 3", PLY, 3, 12, 0, 0, 0, false, nullptr, 0, "wrong parameters"},
    };
    vzt::TempDir dir;
    // The buffers are sized for the largest row, 320*240*4 = 307200 samples, which stores 614400
    // bytes as U16. The row with w, h and planes at 2^30 each needs a frame of 2^90 samples, so
    // the save must catch that overflow rather than compare a wrapped product with the count 16.
    std::vector<uint16_t> raw(320 * 240 * 4, 7);
    std::vector<float> val(320 * 240 * 4, 1.0f);
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        // A fresh capture per row, so each row's log checks see only that row's call.
        vzt::LogCapture log;
        std::string path = dir.file("f.vz");
        int fd = vezor_file_open(path.c_str(), "wb");
        ASSERT_GE(fd, 0);
        auto fmt = (vezor_frame_save_fmt_t)r.fmt;
        bool ok = r.kind == RAW ? vezor_frame_save_raw(fd, fmt, raw.data(), r.count, r.w, r.h,
                                                       r.planes, "cam")
                  : r.kind == DIST ? vezor_frame_save_distance(fd, fmt, val.data(), r.count, r.w, r.h)
                  : r.kind == GRAY ? vezor_frame_save_gray(fd, fmt, val.data(), r.count, r.w, r.h)
                                   : vezor_frame_save_ply(fd, val.data(), r.count,
                                                          (vezor_pcl_format_e)r.fmt, false);
        // The file is closed before it is read back; since "wb" truncated it, a refused save must
        // leave it empty.
        vezor_file_close(fd);
        EXPECT_EQ(ok, r.ok);
        std::string bytes = vzt::read_file(path);
        if (!r.header) {
            EXPECT_EQ(bytes.size(), 0u);
        } else {
            ASSERT_EQ(bytes.size(), strlen(r.header) + r.data_bytes);
            EXPECT_EQ(bytes.substr(0, strlen(r.header)), r.header);
        }
        if (r.log) {
            EXPECT_TRUE(log.has(r.log)) << log.text();
        }
        // Every refused save writes an ERROR line, also where the row names no text, as for width
        // 0.
        if (!r.ok) {
            EXPECT_TRUE(log.has("[ERR]")) << log.text();
        }
    }
}

TEST(FrameFile, HeaderOnlyIntoAnEmptyFileAlsoWhenAppending)
{
    vzt::TempDir dir;
    std::string path = dir.file("a.vz");
    std::vector<uint16_t> raw(320 * 240 * 4, 0x1234);
    // Each pass appends a full frame through a new descriptor, so the second save meets a file
    // that already holds a header and one frame.
    for (int i = 0; i < 2; i++) {
        // A descriptor opened for appending starts at position 0 whatever the
        // file holds; only the file's size says whether a header is due.
        int fd = vezor_file_open(path.c_str(), "ab");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(vezor_frame_save_raw(fd, VEZOR_FRAME_SAVE_UINT16, raw.data(), (int)raw.size(),
                                         320, 240, 4, "cam"));
        vezor_file_close(fd);
    }
    std::string h = "VZ_RAW,U16,320,240,4,cam\n";
    std::string bytes = vzt::read_file(path);
    // One header and two frames of 614400 bytes each; searching from offset 1 shows no second
    // header was written between them.
    ASSERT_EQ(bytes.size(), h.size() + 2 * 614400);
    EXPECT_EQ(bytes.find("VZ_RAW", 1), std::string::npos);
}

TEST(FrameFile, DistanceInMillimetresByHand)
{
    vzt::TempDir dir;
    std::string path = dir.file("d.vz");
    int fd = vezor_file_open(path.c_str(), "wb");
    const float d[4] = {1.5f, 0.0f, 65.535f, 2.0f};
    // 1.5 m gives 1500 mm and 65.535 m gives 65535, the U16 maximum; 0 stays 0.
    ASSERT_TRUE(vezor_frame_save_distance(fd, VEZOR_FRAME_SAVE_UINT16, d, 4, 2, 2));
    vezor_file_close(fd);
    EXPECT_EQ(vzt::read_file(path),
              "VZ_DIST,U16,2,2\n" + le16(1500) + le16(0) + le16(65535) + le16(2000));

    // A 32-bit millimetre file written by hand: 70000 mm needs its high word.
    write_bytes(path, "VZ_DIST,U32,2,1\n" + le32(70000) + le32(1500));
    fd = vezor_file_open(path.c_str(), "rb");
    float got[2] = {0, 0};
    int w = 0, h = 0;
    // The loader turns millimetres back into metres: 70000 gives 70.0 and 1500 gives 1.5.
    ASSERT_EQ(vezor_frame_load_distance(fd, got, 2, &w, &h), 2);
    EXPECT_EQ(got[0], 70.0f);
    EXPECT_EQ(got[1], 1.5f);
    vezor_file_close(fd);
}

// ---- loading hand-written and hostile files ----

TEST(FrameFile, LoadRefusesBadHeadersAndShortFrames)
{
    // error_line says whether an ERROR line must be logged; the header-only file is the one case
    // that loads nothing yet logs no error, as it just ends where the first frame would start.
    struct Row {
        int line;
        const char *label;
        std::string file;
        bool error_line;
        bool raw = false; // through the raw loader
    } rows[] = {
        {__LINE__, "unknown first line", "HELLO,U16,2,2\n" + std::string(8, 'x'), true},
        {__LINE__, "distance header to the gray loader", "VZ_DIST,U16,2,2\n" + std::string(8, 'x'),
         true},
        {__LINE__, "width 0", "VZ_GRAY,U16,0,2\n" + std::string(8, 'x'), true},
        {__LINE__, "negative height", "VZ_GRAY,U16,2,-2\n" + std::string(8, 'x'), true},
        {__LINE__, "number beyond int", "VZ_GRAY,U16,99999999999,1\n" + std::string(8, 'x'), true},
        {__LINE__, "product beyond int", "VZ_GRAY,U8,65536,65536\n" + std::string(8, 'x'), true},
        {__LINE__, "missing height", "VZ_GRAY,U16,2\n" + std::string(8, 'x'), true},
        {__LINE__, "frame longer than the file", "VZ_GRAY,U16,1000,1000\n" + std::string(8, 'x'),
         true},
        {__LINE__, "empty file", "", true},
        {__LINE__, "header only", "VZ_GRAY,U16,2,2\n", false},
        // A plane count below one is a bad size like any other.
        {__LINE__, "raw, no planes", "VZ_RAW,U16,2,2,0,t\n" + std::string(64, 'x'), true, true},
        {__LINE__, "raw, -1 planes", "VZ_RAW,U16,2,2,-1,t\n" + std::string(64, 'x'), true, true},
        {__LINE__, "raw, negative planes and width", "VZ_RAW,U32,-2,2,-2,t\n" + std::string(64, 'x'),
         true, true},
    };
    vzt::TempDir dir;
    std::string path = dir.file("bad.vz");
    // All rows rewrite the same file; 65536 x 65536 in one row is 2^32 samples, which no int
    // holds.
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        write_bytes(path, r.file);
        vzt::LogCapture log;
        int fd = vezor_file_open(path.c_str(), "rb");
        ASSERT_GE(fd, 0);
        float out[16];
        uint16_t raw[32];
        // The outputs start at -1 and tag at "keep", so the checks below show that a refused load
        // writes none of them.
        int w = -1, h = -1, planes = -1;
        char tag[8] = "keep";
        auto load = [&] {
            return r.raw ? vezor_frame_load_raw(fd, raw, 32, &w, &h, &planes, tag, sizeof tag)
                         : vezor_frame_load_gray(fd, out, 16, &w, &h);
        };
        EXPECT_EQ(load(), 0);
        EXPECT_EQ(w, -1);
        EXPECT_EQ(planes, -1);
        EXPECT_STREQ(tag, "keep");
        // The next call has no header to go by either.
        EXPECT_EQ(load(), 0);
        vezor_file_close(fd);
        EXPECT_EQ(log.has("[ERR]"), r.error_line) << log.text();
    }
}

TEST(FrameFile, RawTagAndCapacity)
{
    vzt::TempDir dir;
    std::string path = dir.file("r.vz");
    // 32-bit raw words keep their low 16 bits; the tag is cut to the caller's size.
    write_bytes(path, "VZ_RAW,U32,2,1,1,ABCDEFGH\n" + le32(0x00051234) + le32(0xFFFF0001));
    int fd = vezor_file_open(path.c_str(), "rb");
    uint16_t got[1] = {0};
    char tag[4] = "zzz";
    int w = 0, h = 0, p = 0;
    // The buffer holds 1 sample while the frame (2x1, one plane) has 2. The loader returns 1 and
    // stores 0x1234, the low 16 bits of 0x00051234. The tag is cut to 3 characters plus its
    // terminator to fit 4 bytes.
    EXPECT_EQ(vezor_frame_load_raw(fd, got, 1, &w, &h, &p, tag, sizeof(tag)), 1);
    EXPECT_EQ(got[0], 0x1234);
    EXPECT_STREQ(tag, "ABC");
    EXPECT_EQ(w * h * p, 2);
    // The file holds just the one frame, so the next load finds nothing and returns 0.
    EXPECT_EQ(vezor_frame_load_raw(fd, got, 1, nullptr, nullptr, nullptr, nullptr, 0), 0);
    vezor_file_close(fd);

    // A tag that would break the header line is refused before anything is written.
    vzt::LogCapture log;
    fd = vezor_file_open(path.c_str(), "wb");
    uint16_t s[2] = {1, 2};
    // The "wb" open truncated the file, and both refused saves, one with a newline in the tag and
    // one with a 300-character tag, leave it at 0 bytes.
    EXPECT_FALSE(vezor_frame_save_raw(fd, VEZOR_FRAME_SAVE_UINT16, s, 2, 2, 1, 1, "a\nb"));
    EXPECT_FALSE(vezor_frame_save_raw(fd, VEZOR_FRAME_SAVE_UINT16, s, 2, 2, 1, 1,
                                      std::string(300, 't').c_str()));
    vezor_file_close(fd);
    EXPECT_EQ(vzt::read_file(path).size(), 0u);
}

TEST(FrameFile, ShortWritesFail)
{
    vzt::LogCapture log;
    // /dev/full opens for writing, but on Linux each write to it fails with no space left, so both
    // saves fail at their header write.
    int fd = vezor_file_open("/dev/full", "wb");
    ASSERT_GE(fd, 0);
    float d[4] = {1, 2, 3, 4};
    EXPECT_FALSE(vezor_frame_save_distance(fd, VEZOR_FRAME_SAVE_FLOAT32, d, 4, 2, 2));
    EXPECT_FALSE(vezor_frame_save_ply(fd, d, 3, VEZOR_PCL_FORMAT_XYZ, true));
    vezor_file_close(fd);
    // The log texts are matched exactly as the library writes them.
    EXPECT_TRUE(log.has("faile to save VZ_DIST header")) << log.text();
    EXPECT_TRUE(log.has("write PLY header failed")) << log.text();
    // A missing directory and an unknown mode string both give -1 instead of a descriptor.
    EXPECT_EQ(vezor_file_open("/nonexistent-dir/x", "rb"), -1);
    EXPECT_EQ(vezor_file_open("/tmp/x", "q"), -1);
}

// ---- PLY: three layouts, ascii and binary, through an independent reader ----

TEST(FramePly, LayoutsReadBackByAnIndependentReader)
{
    // Two points; coordinates with few decimals so "%f" keeps them exactly.
    // Colour words: 300 (gray 44, or red 44 green 1), and 0xFFFFFF00 which
    // lies above 2^31 and must keep its unsigned value.
    const float xyz[] = {0.5f, -1.25f, 3.0f, 100.125f, 0.0f, -0.0625f};
    // The second word, 0xFFFFFF00, is exact in a float (24 significant bits). In XYZD its bytes,
    // lowest first, give red 0, green 255 and blue 255. In XYZI its low byte gives gray 0.
    const float words[] = {300.0f, 4294967040.0f};
    struct Row {
        int line;
        vezor_pcl_format_e fmt;
        unsigned rgb[2][3];
    } rows[] = {
        {__LINE__, VEZOR_PCL_FORMAT_XYZ, {}},
        {__LINE__, VEZOR_PCL_FORMAT_XYZD, {{44, 1, 0}, {0, 255, 255}}},
        {__LINE__, VEZOR_PCL_FORMAT_XYZI, {{44, 44, 44}, {0, 0, 0}}},
    };
    vzt::TempDir dir;
    for (const Row &r : rows) {
        for (bool binary : {false, true}) {
            SCOPED_TRACE(testing::Message() << "line " << r.line << (binary ? " binary" : " ascii"));
            // Three floats per point for XYZ; the other layouts add the colour word as a fourth
            // float, so pcl holds 6 or 8 floats.
            int stride = r.fmt == VEZOR_PCL_FORMAT_XYZ ? 3 : 4;
            std::vector<float> pcl;
            for (int i = 0; i < 2; i++) {
                pcl.insert(pcl.end(), xyz + 3 * i, xyz + 3 * i + 3);
                if (stride == 4)
                    pcl.push_back(words[i]);
            }
            std::string path = dir.file("p.ply");
            int fd = vezor_file_open(path.c_str(), "wb");
            ASSERT_TRUE(vezor_frame_save_ply(fd, pcl.data(), (int)pcl.size(), r.fmt, binary));
            vezor_file_close(fd);
            std::string bytes = vzt::read_file(path);

            vzt::PlyFile ply;
            std::string err;
            // The file must parse as PLY with a format line, one vertex element of 2 rows, and the
            // named properties in order.
            ASSERT_TRUE(vzt::ply_parse(bytes, &ply, &err)) << err;
            EXPECT_EQ(ply.format, binary ? "binary_little_endian" : "ascii");
            EXPECT_EQ(ply.element, "vertex");
            ASSERT_EQ(ply.count, 2u);
            std::vector<std::string> names = {"x", "y", "z"};
            if (stride == 4)
                names.insert(names.end(), {"red", "green", "blue"});
            EXPECT_EQ(ply.names, names);
            for (int i = 0; i < 2; i++) {
                for (int c = 0; c < 3; c++)
                    EXPECT_EQ(ply.rows[i][c], (double)xyz[3 * i + c]) << i << "," << c;
                for (int c = 0; stride == 4 && c < 3; c++)
                    EXPECT_EQ(ply.rows[i][3 + c], (double)r.rgb[i][c]) << i << "," << c;
            }
            if (stride == 4) {
                // The colour lines as the format's writers have always spelled them.
                EXPECT_NE(bytes.find("property float32 z\nproperty   uint8   red\nproperty   uint8"
                                     "   green\nproperty   uint8   blue\nend_header\n"),
                          std::string::npos);
            }
        }
    }
}

} // namespace
