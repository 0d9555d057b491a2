// Writer to reader round trips, seeking with and without seek tables, files
// whose writer never closed or that were cut anywhere, and hand-built files
// (old layout, junk between records, malformed counts and sizes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "log_capture.h"
#include "oni_walk.h"
#include "record/vz_oni.h"
#include "vz_test_util.h"

namespace {

// Every recorded stream uses 8x6 pixels of 2 bytes, so a stored frame is 96 bytes (0x60), the
// value expected below for oniRequiredFrameSize and as each full read's return value.
constexpr uint32_t kW = 8, kH = 6, kFrames = 12;

// Builds a repeatable pixel pattern from the stream number and frame index, so the reading tests
// can rebuild the expected bytes instead of keeping them. Every value is reduced modulo max_value
// (4096 for depth, 16384 for IR). For stream 0, frame 0, pixel 0: (0 + 0 + 900) % 4096 = 900,
// which the hole step below then overwrites with 0.
std::vector<uint16_t> frame(uint32_t stream, uint32_t i, uint32_t max_value)
{
    std::vector<uint16_t> px(kW * kH);
    for (uint32_t k = 0; k < px.size(); k++)
        px[k] = (uint16_t)((k * (7 + stream) + i * 131 + (k % 5 == 0 ? 900 : 0)) % max_value);
    // Frames 0, 3, 6 and 9 get a zero at pixel i % 48 (pixel 3 for frame 3), so the 16zT round
    // trip also covers zero pixels.
    if (i % 3 == 0)
        px[i % px.size()] = 0; // a hole
    return px;
}

// Replaces any file at path with exactly these bytes; the tests use it for the unclosed snapshot,
// cut prefixes and hand-built files.
void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

// A device stream with properties, a depth stream ("NONE") and an IR stream
// ("16zT"), frames interleaved, a property change every 4 depth frames.
// 'unclosed' receives the file's bytes as they were before the writer closed.
void record(const std::string &path, std::string *unclosed = nullptr)
{
    // Writes the shared fixture in a fixed order: a device stream with four typed properties,
    // closed before the image streams open, then depth and IR frames alternating with depth first.
    // The cut and seek tests rely on that order and on the frame contents from frame().
    oni_writer_t *w = oni_writer_open(path.c_str());
    ASSERT_NE(w, nullptr);
    // A device node carries no name, format or size; the reader later reports its name as
    // "Device".
    oni_stream_info_t dev{ONI_NODE_DEVICE, nullptr, 0, 0, 0, 0, 0, 0};
    oni_ostream_t *d = oni_ostream_open(w, &dev);
    double ver = 1.0;
    // The reader test expects this as the 8 bytes 78 56 34 12 05 00 00 00, so the value is stored
    // low byte first.
    uint64_t id = 0x0000000512345678ull;
    uint8_t gen[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(oni_ostream_set_property(d, ONI_PROP_REAL, "VZ_REP_VER", &ver, 8), 0);
    ASSERT_EQ(oni_ostream_set_property(d, ONI_PROP_STRING, "VZ_PRODUCT", "CAM-X1-A", 0), 0);
    ASSERT_EQ(oni_ostream_set_property(d, ONI_PROP_INT, "VZ_DEV_ID", &id, 8), 0);
    ASSERT_EQ(oni_ostream_set_property(d, ONI_PROP_GENERAL, "VZ_DEV_VER", gen, 8), 0);
    ASSERT_EQ(oni_ostream_close(d), 0);
    // Fields as used here: node type, name, pixel format (written as oniPixelFormat), maximum
    // value, width, height, bytes per pixel and fps. The maximum values match the ones frame() is
    // given for each stream.
    oni_stream_info_t di{ONI_NODE_DEPTH, "VZ_DEPTH", 100, 4096, kW, kH, 2, 30};
    oni_stream_info_t ii{ONI_NODE_IR, "VZ_IR", 203, 16384, kW, kH, 2, 30};
    oni_ostream_t *ds = oni_ostream_open(w, &di);
    // Only the IR stream is 16zT coded, so the reader is tested on both a raw and a coded stream.
    oni_ostream_t *is = oni_ostream_open_codec(w, &ii, ONI_CODEC_16ZT);
    ASSERT_TRUE(ds && is);
    for (uint32_t i = 0; i < kFrames; i++) {
        // Frames 0, 4 and 8 are each preceded by a VZ_FRAME_FPS change (values 10, 14, 18). Only
        // the first comes before any frame, so opening reports one and reading through the depth
        // stream reports the other two.
        if (i % 4 == 0) {
            uint64_t fps = 10 + i;
            ASSERT_EQ(oni_ostream_set_property(ds, ONI_PROP_INT, "VZ_FRAME_FPS", &fps, 8), 0);
        }
        auto a = frame(0, i, 4096), b = frame(1, i, 16384);
        // Stored timestamps are 1000000*(i+1)+7 for depth and +9 for IR. The reader returns
        // 1000*(i+1): frame 0's 1000007 comes back as 1000, the remainder dropped.
        ASSERT_EQ(oni_ostream_save_frame(ds, a.data(), kW * kH * 2, 1000000ull * (i + 1) + 7), 0);
        ASSERT_EQ(oni_ostream_save_frame(is, b.data(), kW * kH * 2, 1000000ull * (i + 1) + 9), 0);
    }
    // Copies the file while the writer is still open, before close adds seek tables and real frame
    // counts; the seek test expects no table and an unknown count in this copy.
    if (unclosed)
        *unclosed = vzt::read_file(path);
    ASSERT_EQ(oni_writer_close(w), 0);
}

// One property callback as collect() receives it.
struct Seen {
    std::string stream; // name of the current stream, "-" without one
    // One of the ONI_PROP_* kinds.
    int kind;
    std::string name;
    // Raw value bytes, embedded zeros kept.
    std::string value;
};

// Property callback handed to oni_reader_open; arg must be a std::vector<Seen>. The stream is
// looked up at call time, so each entry records which stream the reader was on when that property
// record was met.
void collect(oni_reader_t *r, int kind, const char *name, const void *value, uint32_t size,
             void *arg)
{
    oni_istream_t *s = oni_reader_get_cur_stream(r);
    // Built with an explicit size so zero bytes are kept; a string property comes through with its
    // terminating zero (9 bytes for "CAM-X1-A").
    std::string v(static_cast<const char *>(value), size);
    static_cast<std::vector<Seen> *>(arg)->push_back({s ? s->name : "-", kind, name, v});
}

// Counts callbacks by property name alone, across all streams.
int count_named(const std::vector<Seen> &seen, const std::string &name)
{
    int n = 0;
    for (auto &s : seen)
        n += s.name == name;
    return n;
}

TEST(OniReader, RoundTripFramesPropertiesAndStreams)
{
    vzt::TempDir dir;
    std::string path = dir.file("r.oni");
    record(path);
    std::vector<Seen> seen;
    oni_reader_t *r = oni_reader_open(path.c_str(), collect, &seen);
    ASSERT_NE(r, nullptr);
    // Streams are numbered in the order they were opened: device 0, depth 1, IR 2.
    ASSERT_EQ(oni_reader_get_stream_count(r), 3);
    oni_istream_t *dev = oni_reader_get_stream(r, 0);
    oni_istream_t *ds = oni_reader_find_stream_by_name(r, "VZ_DEPTH");
    oni_istream_t *is = oni_reader_find_stream_by_type(r, ONI_NODE_IR);
    ASSERT_TRUE(dev && ds && is);
    EXPECT_STREQ(dev->name, "Device");
    EXPECT_EQ(oni_reader_find_stream_by_type(r, ONI_NODE_DEPTH), ds);
    EXPECT_EQ(oni_reader_get_stream(r, 3), nullptr);
    EXPECT_EQ(ds->codec, ONI_CODEC_NONE);
    EXPECT_EQ(is->codec, ONI_CODEC_16ZT);
    for (oni_istream_t *s : {ds, is}) {
        EXPECT_EQ(s->frame_count, kFrames);
        // A closed file carries a seek table with one entry per frame for each image stream.
        EXPECT_EQ(s->seek_count, kFrames);
        EXPECT_NE(s->seek_table, nullptr);
    }
    EXPECT_EQ(dev->frame_count, 0u);

    // Properties before the first frame arrive during open, with their stream and value.
    const Seen want[] = {
        {"Device", ONI_PROP_REAL, "VZ_REP_VER", std::string("\0\0\0\0\0\0\xf0\x3f", 8)},
        {"Device", ONI_PROP_STRING, "VZ_PRODUCT", std::string("CAM-X1-A\0", 9)},
        {"Device", ONI_PROP_INT, "VZ_DEV_ID", std::string("\x78\x56\x34\x12\x05\0\0\0", 8)},
        {"Device", ONI_PROP_GENERAL, "VZ_DEV_VER", std::string("\1\2\3\4\5\6\7\x8", 8)},
        {"VZ_DEPTH", ONI_PROP_INT, "oniRequiredFrameSize", std::string("\x60\0\0\0\0\0\0\0", 8)},
    };
    // Checks the first five callbacks in write order. VZ_REP_VER is the little-endian IEEE 754
    // form of 1.0, and oniRequiredFrameSize is 0x60 = 8*6*2 bytes.
    ASSERT_GE(seen.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(seen[i].stream, want[i].stream) << i;
        EXPECT_EQ(seen[i].kind, want[i].kind) << i;
        EXPECT_EQ(seen[i].name, want[i].name) << i;
        EXPECT_EQ(seen[i].value, want[i].value) << i;
    }
    // Depth and IR each report one oniPixelFormat before their first frame.
    EXPECT_EQ(count_named(seen, "oniPixelFormat"), 2);
    // Only the i == 0 change precedes the first frame, so open reports just one.
    EXPECT_EQ(count_named(seen, "VZ_FRAME_FPS"), 1);

    // Four pixels larger than a frame, so the result below shows the frame size (96) and not the
    // buffer size.
    std::vector<uint16_t> buf(kW * kH + 4);
    for (uint32_t i = 0; i < kFrames; i++) {
        uint64_t ts = 0;
        uint32_t fid = 0;
        ASSERT_EQ(oni_istream_get_frame(ds, buf.data(), (uint32_t)buf.size() * 2, &ts, &fid),
                  (int)(kW * kH * 2));
        // Frame ids start at 1, not 0.
        EXPECT_EQ(fid, i + 1);
        EXPECT_EQ(ts, 1000ull * (i + 1));
        EXPECT_EQ(0, std::memcmp(buf.data(), frame(0, i, 4096).data(), kW * kH * 2)) << i;
    }
    // After the 12th frame a read returns 0 to signal the end of the stream.
    EXPECT_EQ(oni_istream_get_frame(ds, buf.data(), (uint32_t)buf.size() * 2, nullptr, nullptr), 0);
    // Reading the whole depth stream passes the changes before frames 4 and 8, bringing the total
    // to three.
    EXPECT_EQ(count_named(seen, "VZ_FRAME_FPS"), 3);
    // The 16zT stream decodes to the frames as recorded.
    ASSERT_EQ(oni_istream_seek_frame(is, 0, VZ_SEEK_SET), 0);
    for (uint32_t i = 0; i < kFrames; i++) {
        ASSERT_EQ(oni_istream_get_frame(is, buf.data(), (uint32_t)buf.size() * 2, nullptr, nullptr),
                  (int)(kW * kH * 2));
        EXPECT_EQ(0, std::memcmp(buf.data(), frame(1, i, 16384).data(), kW * kH * 2)) << i;
    }
    // A small destination gets the start of a stored frame.
    ASSERT_EQ(oni_istream_seek_frame(ds, 0, VZ_SEEK_SET), 0);
    // With only 6 bytes of room, the read still succeeds and returns the number of bytes copied.
    EXPECT_EQ(oni_istream_get_frame(ds, buf.data(), 6, nullptr, nullptr), 6);
    // Any stream's next frame, as stored.
    uint32_t fid = 0;
    // After the depth stream was rewound and one depth frame read, the next frame in file order is
    // IR frame 1. This holds because record() saves depth before IR in each pair.
    EXPECT_EQ(oni_reader_get_frame(r, buf.data(), (uint32_t)buf.size() * 2, nullptr, &fid) > 0, true);
    EXPECT_EQ(fid, 1u); // the IR stream's first frame follows the depth one
    // A null buffer, a zero size or a null stream each give -1 rather than 0, so they can't be
    // taken for end of stream.
    EXPECT_EQ(oni_istream_get_frame(ds, nullptr, 10, nullptr, nullptr), -1);
    EXPECT_EQ(oni_istream_get_frame(ds, buf.data(), 0, nullptr, nullptr), -1);
    EXPECT_EQ(oni_istream_get_frame(nullptr, buf.data(), 10, nullptr, nullptr), -1);

    // Rewind: frame 1 again, and the properties after the first node come again.
    seen.clear();
    // Rewinding replays the property records after the first node, so the callback counts start
    // again from the cleared vector.
    ASSERT_EQ(oni_reader_rewind(r), 0);
    ASSERT_GT(oni_istream_get_frame(ds, buf.data(), (uint32_t)buf.size() * 2, nullptr, &fid), 0);
    EXPECT_EQ(fid, 1u);
    // frame_index counts frames already read, so one read leaves it at 1.
    EXPECT_EQ(ds->frame_index, 1u);
    EXPECT_EQ(count_named(seen, "VZ_FRAME_FPS"), 1);
    // Both image streams report their pixel format again after the rewind.
    EXPECT_EQ(count_named(seen, "oniPixelFormat"), 2);
    oni_reader_close(r);
}

// Seeking gives the same frames with the seek table and, on the file as it
// was before the writer closed (no tables, unknown counts), by scanning.
TEST(OniReader, SeekWithAndWithoutSeekTables)
{
    // Both files hold the same frames; only the closed one has seek tables, so each row must give
    // the same result by table lookup and by scanning.
    vzt::TempDir dir;
    std::string closed = dir.file("c.oni"), open = dir.file("o.oni");
    std::string unclosed;
    record(closed, &unclosed);
    write_file(open, unclosed);
    // One seek case: the offset and whence to pass, the index seek must return, and the 1-based
    // frame id the following read must give.
    struct Row {
        int line;
        int offset, whence;
        int index;    // result
        uint32_t next; // frame id of the next read, 0 = end of file
    } rows[] = {
        {__LINE__, 5, VZ_SEEK_SET, 5, 6},
        {__LINE__, 0, VZ_SEEK_END, (int)kFrames, 0},
        {__LINE__, -1, VZ_SEEK_END, (int)kFrames - 1, kFrames},
        {__LINE__, 0, VZ_SEEK_SET, 0, 1},
        {__LINE__, 1, VZ_SEEK_SET, 1, 2},
        {__LINE__, -3, VZ_SEEK_SET, 0, 1},
        {__LINE__, 999, VZ_SEEK_SET, (int)kFrames, 0},
        {__LINE__, 2, VZ_SEEK_CUR, 4, 5}, // from index 2 (after a seek to 1 and one read)
        {__LINE__, 3, 7, 2, 3},            // unknown whence keeps the index
    };
    // The same rows run on the closed file first and then the unclosed copy.
    for (const std::string &path : {closed, open}) {
        oni_reader_t *r = oni_reader_open(path.c_str(), nullptr, nullptr);
        ASSERT_NE(r, nullptr) << path;
        oni_istream_t *ds = oni_reader_find_stream_by_name(r, "VZ_DEPTH");
        oni_istream_t *is = oni_reader_find_stream_by_name(r, "VZ_IR");
        ASSERT_TRUE(ds && is);
        bool has_table = path == closed;
        EXPECT_EQ(ds->seek_table != nullptr, has_table);
        // Without a close the node keeps its unknown count, so seeks past the end must be found by
        // scanning.
        EXPECT_EQ(ds->frame_count, has_table ? kFrames : ONI_FRAME_COUNT_UNKNOWN);
        std::vector<uint16_t> buf(kW * kH);
        for (oni_istream_t *s : {ds, is}) {
            // The rows show clamping: -3 from the start gives 0, 999 gives 12, and -1 from the end
            // gives 11, after which the read returns frame 12.
            for (const Row &row : rows) {
                SCOPED_TRACE(testing::Message() << path << " line " << row.line);
                // Rows that depend on the current position start from index 2: seek to 1, then
                // read one frame. So +2 from the current position gives 4 (next id 5), and unknown
                // whence 7 leaves 2 (next id 3).
                if (row.whence == VZ_SEEK_CUR || row.whence == 7) {
                    ASSERT_EQ(oni_istream_seek_frame(s, 1, VZ_SEEK_SET), 1);
                    ASSERT_GT(oni_istream_get_frame(s, buf.data(), kW * kH * 2, nullptr, nullptr), 0);
                }
                EXPECT_EQ(oni_istream_seek_frame(s, row.offset, row.whence), row.index);
                uint32_t fid = 0;
                int n = oni_istream_get_frame(s, buf.data(), kW * kH * 2, nullptr, &fid);
                // next == 0 marks an end-of-stream row, where the read must return 0 rather than a
                // frame.
                if (row.next == 0) {
                    EXPECT_EQ(n, 0);
                } else {
                    ASSERT_EQ(n, (int)(kW * kH * 2));
                    EXPECT_EQ(fid, row.next);
                    // Ids are 1-based, so id row.next is frame() index row.next - 1 of the
                    // matching stream.
                    auto want = frame(s == ds ? 0 : 1, row.next - 1, s == ds ? 4096 : 16384);
                    EXPECT_EQ(0, std::memcmp(buf.data(), want.data(), kW * kH * 2));
                }
            }
        }
        oni_reader_close(r);
    }
}

// Cut anywhere (each record boundary, one byte either side, the middle of
// each record): the file opens and gives every frame completed before the cut.
TEST(OniReader, FileCutAnywhereGivesEveryCompleteFrame)
{
    vzt::TempDir dir;
    std::string full_path = dir.file("full.oni");
    std::string unclosed;
    record(full_path, &unclosed);
    // Cuts both the unclosed and the closed bytes, so a closed file's tail (seek tables, end
    // record) is also cut through.
    for (const std::string &bytes : {unclosed, vzt::read_file(full_path)}) {
        vzt::OniFile f;
        std::string why;
        // oni_walk parses records independently of the library; its offsets and sizes choose the
        // cut points and count the expected frames.
        ASSERT_TRUE(vzt::oni_walk(bytes, &f, &why)) << why;
        std::vector<uint64_t> cuts;
        for (auto &rec : f.records) {
            // The test takes a record's end to be its offset plus its fields and payload sizes.
            uint64_t end = rec.offset + rec.fields_size + rec.payload_size;
            // Five cuts per record: just before it, at its start, one byte in, 14 bytes into its
            // header, and one byte before its end. For the first record, offset - 1 falls inside
            // the file header.
            for (uint64_t c : {rec.offset - 1, rec.offset, rec.offset + 1, rec.offset + 14, end - 1})
                cuts.push_back(c);
        }
        // The uncut file is tested too.
        cuts.push_back(bytes.size());
        std::string cut_path = dir.file("cut.oni");
        for (uint64_t cut : cuts) {
            SCOPED_TRACE(cut);
            write_file(cut_path, bytes.substr(0, cut));
            std::map<uint32_t, uint32_t> complete; // node id -> frames ending before the cut
            // A frame (type 10) counts only if it ends at or before the cut; a record cut by even
            // one byte does not count.
            for (auto &rec : f.records)
                if (rec.type == 10 && rec.offset + rec.fields_size + rec.payload_size <= cut)
                    complete[rec.node_id]++;
            oni_reader_t *r = oni_reader_open(cut_path.c_str(), nullptr, nullptr);
            // A file that can't be opened must not have held a single complete frame.
            if (!r) {
                EXPECT_TRUE(complete.empty());
                continue;
            }
            std::vector<uint16_t> buf(kW * kH);
            // get_stream returns null past the last stream, which ends this loop.
            for (int i = 0; oni_istream_t *s = oni_reader_get_stream(r, i); i++) {
                if (s->node_type == ONI_NODE_DEVICE)
                    continue;
                ASSERT_EQ(oni_istream_seek_frame(s, 0, VZ_SEEK_SET), 0);
                uint32_t n = 0, fid = 0;
                // Reads until the first non-positive result, end of stream or error, and checks
                // that each frame arrives in order and intact.
                while (oni_istream_get_frame(s, buf.data(), kW * kH * 2, nullptr, &fid) > 0) {
                    EXPECT_EQ(fid, n + 1);
                    auto want = frame(s->node_type == ONI_NODE_DEPTH ? 0 : 1, n,
                                      s->node_type == ONI_NODE_DEPTH ? 4096 : 16384);
                    EXPECT_EQ(0, std::memcmp(buf.data(), want.data(), kW * kH * 2));
                    n++;
                }
                // complete[] default-constructs 0 for a node that had no complete frame.
                EXPECT_EQ(n, complete[s->node_id]) << s->name;
            }
            oni_reader_close(r);
        }
    }
}

// A frame above the reader's default buffer, and a 16zT frame whose coded
// form is larger than twice its size (every value distinct, every step an
// escape), both come back as written.
TEST(OniReader, LargeAndIncompressibleFrames)
{
    vzt::TempDir dir;
    std::string path = dir.file("big.oni");
    oni_writer_t *w = oni_writer_open(path.c_str());
    // 2048x1024 pixels of 2 bytes make a 4 MiB frame.
    oni_stream_info_t big{ONI_NODE_DEPTH, "big", 100, 4096, 2048, 1024, 2, 30};
    oni_stream_info_t hard{ONI_NODE_DEPTH, "hard", 100, 4096, 64, 64, 2, 30};
    oni_ostream_t *bs = oni_ostream_open(w, &big);
    oni_ostream_t *hs = oni_ostream_open_codec(w, &hard, ONI_CODEC_16ZT);
    std::vector<uint16_t> bpx(2048 * 1024), hpx(64 * 64);
    for (size_t i = 0; i < bpx.size(); i++)
        bpx[i] = (uint16_t)((i * 2654435761u) >> 20);
    for (size_t i = 0; i < hpx.size(); i++)
        hpx[i] = (uint16_t)((i * 1031) % 4096);
    // zn is in-out: the output capacity (6 bytes per pixel) going in, the coded size coming out.
    uint32_t zcap = (uint32_t)hpx.size() * 6, zn = zcap;
    std::vector<uint8_t> z(zcap);
    ASSERT_EQ(oni_16zt_compress(hpx.data(), (uint32_t)hpx.size() * 2, z.data(), &zn, 4096), 0);
    // Confirms the input really is the hard case: 4096 pixels are 8192 raw bytes, so the coded
    // form must exceed 16400 bytes.
    ASSERT_GT(zn, hpx.size() * 2 * 2 + 16);
    ASSERT_EQ(oni_ostream_save_frame(bs, bpx.data(), (uint32_t)bpx.size() * 2, 0), 0);
    ASSERT_EQ(oni_ostream_save_frame(hs, hpx.data(), (uint32_t)hpx.size() * 2, 0), 0);
    ASSERT_EQ(oni_writer_close(w), 0);

    oni_reader_t *r = oni_reader_open(path.c_str(), nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    // Sized for the large frame and reused for the small one, so only the first 4096 pixels are
    // compared afterwards.
    std::vector<uint16_t> got(bpx.size());
    oni_istream_t *s = oni_reader_find_stream_by_name(r, "big");
    ASSERT_EQ(oni_istream_get_frame(s, got.data(), (uint32_t)got.size() * 2, nullptr, nullptr),
              (int)bpx.size() * 2);
    EXPECT_TRUE(got == bpx);
    s = oni_reader_find_stream_by_name(r, "hard");
    ASSERT_EQ(oni_istream_seek_frame(s, 0, VZ_SEEK_SET), 0);
    ASSERT_EQ(oni_istream_get_frame(s, got.data(), (uint32_t)got.size() * 2, nullptr, nullptr),
              (int)hpx.size() * 2);
    EXPECT_TRUE(std::equal(hpx.begin(), hpx.end(), got.begin()));
    oni_reader_close(r);
}

// Builds the fields of a node record as laid out here: name, node type, a four-character codec,
// frame count, two 64-bit values (0 and all ones), and, unless with_seek is false, the seek
// table's position. codec must point at four readable bytes.
std::string node_fields(const std::string &name, uint32_t type, const char *codec, uint32_t count,
                        uint64_t seek_pos, bool with_seek)
{
    std::string f;
    vzt::put_str(f, name);
    vzt::put_u32(f, type);
    // Copies exactly four bytes and no terminator, so codec names are passed as four-letter
    // literals.
    f.append(codec, 4);
    vzt::put_u32(f, count);
    vzt::put_u64(f, 0);
    vzt::put_u64(f, ~0ull);
    if (with_seek)
        vzt::put_u64(f, seek_pos);
    return f;
}

// Fields of an integer property record: name, an 8-byte size, then the value.
std::string prop_int(const std::string &name, uint64_t v)
{
    std::string f;
    vzt::put_str(f, name);
    vzt::put_u32(f, 8);
    vzt::put_u64(f, v);
    return f;
}

// Fields of a frame record: timestamp, then frame id.
std::string data_fields(uint64_t ts, uint32_t id)
{
    std::string f;
    vzt::put_u64(f, ts);
    vzt::put_u32(f, id);
    return f;
}

// Fields of a data-begin record, all bits set, the same values the writer test finds in the
// writer's own data-begin record.
std::string begin_fields()
{
    std::string f;
    vzt::put_u32(f, ~0u);
    vzt::put_u64(f, ~0ull);
    return f;
}

TEST(OniReader, OldLayoutAndJunkBetweenRecords)
{
    // Two hand-built files must read the same: one in the older layout (trailing true on each
    // record), one in the current layout with junk between records.
    vzt::TempDir dir;
    // Version 1.0.0: 24-byte record headers, node added without a seek position.
    std::string old = vzt::oni_file_header(1, 0, 0, 1) +
                      vzt::oni_record(12, 1, node_fields("Depth", 2, "NONE", 2, 0, false), "", 0, true) +
                      vzt::oni_record(3, 1, prop_int("xnIsGenerating", 1), "", 0, true) +
                      vzt::oni_record(8, 1, begin_fields(), "", 0, true) +
                      vzt::oni_record(10, 1, data_fields(5000, 1), "abcd", 0, true) +
                      vzt::oni_record(10, 1, data_fields(6000, 2), "efgh", 0, true) +
                      vzt::oni_record(11, 0, "", "", 0, true);
    // Junk: 3 bytes, then enough to put the next magic across a 128-byte window.
    std::string cur = vzt::oni_file_header(1, 0, 1, 1) +
                      vzt::oni_record(13, 1, node_fields("Depth", 2, "NONE", ~0u, 0, true)) + "xyz" +
                      vzt::oni_record(3, 1, prop_int("xnIsGenerating", 1)) +
                      vzt::oni_record(8, 1, begin_fields()) + "NI" +
                      vzt::oni_record(10, 1, data_fields(5000, 1), "abcd");
    // Pads so the file length is 126 modulo 128, placing the next record's magic across a 128-byte
    // boundary. For example, a length of 300 gives 300 % 128 = 44 and 82 'j' bytes, for 382 =
    // 2*128 + 126.
    cur += std::string(128 - (cur.size() % 128) - 2, 'j'); // the next magic straddles a window
    cur += vzt::oni_record(10, 1, data_fields(6000, 2), "efgh");
    for (const std::string &bytes : {old, cur}) {
        std::string path = dir.file("h.oni");
        write_file(path, bytes);
        std::vector<Seen> seen;
        vzt::LogCapture log;
        oni_reader_t *r = oni_reader_open(path.c_str(), collect, &seen);
        ASSERT_NE(r, nullptr);
        // Only the current-layout file logs the 3-byte gap left by "xyz".
        EXPECT_EQ(log.has("ONI: unknown 3 data before"), bytes == cur) << log.text();
        // Exactly one xnIsGenerating callback, so the junk neither hides nor repeats the property
        // record.
        EXPECT_EQ(count_named(seen, "xnIsGenerating"), 1);
        oni_istream_t *s = oni_reader_get_stream(r, 0);
        ASSERT_NE(s, nullptr);
        char buf[8];
        uint64_t ts;
        uint32_t fid;
        ASSERT_EQ(oni_istream_get_frame(s, buf, 8, &ts, &fid), 4);
        EXPECT_EQ(std::string(buf, 4), "abcd");
        // A stored 5000 reads back as 5, the same division by 1000 as in the round trip.
        EXPECT_EQ(ts, 5u);
        ASSERT_EQ(oni_istream_get_frame(s, buf, 8, &ts, &fid), 4);
        EXPECT_EQ(std::string(buf, 4), "efgh");
        EXPECT_EQ(fid, 2u);
        EXPECT_EQ(oni_istream_get_frame(s, buf, 8, &ts, &fid), 0);
        // Neither file has a seek table (one has no seek position, the other a count of ~0u), so
        // this seek works by scanning.
        EXPECT_EQ(oni_istream_seek_frame(s, 1, VZ_SEEK_SET), 1);
        ASSERT_EQ(oni_istream_get_frame(s, buf, 8, &ts, &fid), 4);
        EXPECT_EQ(std::string(buf, 4), "efgh");
        oni_reader_close(r);
    }
}

// Counts and sizes from the file are checked before use: a malformed file
// is refused, or read as far as it is sound; never a crash or a huge allocation.
TEST(OniReader, MalformedFiles)
{
    // Each row is a complete file that must either be refused with a logged error, or open and
    // give the stated result for the first read of stream 0.
    vzt::TempDir dir;
    std::string hdr = vzt::oni_file_header(1, 0, 1, 1);
    std::string node = vzt::oni_record(13, 1, node_fields("Depth", 2, "NONE", ~0u, 0, true));
    std::string begin = vzt::oni_record(8, 1, begin_fields());
    // A string length of 1000 with only three bytes after it.
    std::string bad_str;
    vzt::put_u32(bad_str, 1000);
    bad_str += "abc";
    // A length of 3 covering "abc" with no terminating zero inside the counted bytes.
    std::string unterminated;
    vzt::put_u32(unterminated, 3);
    unterminated += "abc";
    // A general property claiming 0xFFFFFFF0 value bytes, with none present.
    std::string gen_over;
    vzt::put_str(gen_over, "g");
    vzt::put_u32(gen_over, 0xFFFFFFF0u);
    // A frame record without even its time and index, after a record whose
    // value it must not report as its own.
    std::string gen4;
    // A well-formed general property with the 4-byte value "WXYZ"; the empty frame record that
    // follows must not report these bytes as its frame.
    vzt::put_str(gen4, "g");
    vzt::put_u32(gen4, 4);
    gen4 += "WXYZ";
    const std::string empty_frame = vzt::oni_record(10, 1, "");
    std::string huge_payload = vzt::oni_record(10, 1, data_fields(1, 1), "abcd");
    // Bytes 16 to 19 of this record hold its payload size, overwritten little-endian with F0 FF FF
    // FF.
    huge_payload[16] = '\xF0'; // payload size 0xFFFFFFF0: past the end of the file
    huge_payload[17] = huge_payload[18] = huge_payload[19] = '\xFF';
    // Node with a count far beyond its seek table, and a table position past the end.
    std::string table;
    // Two zeroed 20-byte entries, the size of a seek-table entry in the writer test.
    table.assign(40, '\0');
    std::string lying = vzt::oni_file_header(1, 0, 1, 1);
    // The seek-table record starts right after the file header, so the node can point at a real
    // table.
    uint64_t table_pos = lying.size();
    lying += vzt::oni_record(14, 1, "", table);
    // Claims 0x7FFFFFFF frames for a table that has room for two entries.
    lying += vzt::oni_record(13, 1, node_fields("Depth", 2, "NONE", 0x7FFFFFFF, table_pos, true));
    lying += begin + vzt::oni_record(10, 1, data_fields(1, 1), "ab");
    // Seek position 2^40, far past the end of the file.
    std::string past = hdr + vzt::oni_record(13, 1, node_fields("Depth", 2, "NONE", 3, 1ull << 40, true)) +
                       begin + vzt::oni_record(10, 1, data_fields(1, 1), "ab");
    struct Row {
        int line;
        std::string bytes;
        bool opens;
        int first_read; // with the first stream, when it opens
    } rows[] = {
        {__LINE__, "", false, 0},
        {__LINE__, "NI10", false, 0},
        {__LINE__, std::string("NI11") + hdr.substr(4) + node + begin, false, 0},
        {__LINE__, vzt::oni_file_header(1, 0, 1, 9) + node + begin, false, 0},   // max node id 9
        {__LINE__, vzt::oni_file_header(1, 0, 1, 2) + node + begin, false, 0},   // stream 2 missing
        {__LINE__, hdr + vzt::oni_record(15, 1, "") + node + begin, false, 0},
        {__LINE__, hdr + vzt::oni_record(2, 1, "x") + node + begin, false, 0},
        {__LINE__, hdr + vzt::oni_record(5, 1, bad_str) + node + begin, false, 0},
        {__LINE__, hdr + vzt::oni_record(5, 1, unterminated) + node + begin, false, 0},
        {__LINE__, hdr + vzt::oni_record(6, 1, gen_over) + node + begin, false, 0},
        {__LINE__, hdr + vzt::oni_record(9, 1, "x") + node + begin, false, 0},   // fields left over
        {__LINE__, hdr + node + begin + huge_payload, true, 0},
        {__LINE__, lying, true, 2},
        {__LINE__, past, true, 2},
        {__LINE__, hdr + node + begin + vzt::oni_record(10, 1, "short"), true, -1},
        {__LINE__, hdr + node + begin + empty_frame, true, -1},
        {__LINE__, hdr + node + begin + vzt::oni_record(6, 1, gen4) + empty_frame, true, -1},
    };
    // Rows not opening cover an empty file, a header alone, a wrong identifier, node ids the
    // header doesn't match, unknown or malformed records, and left-over fields. Rows that open
    // give 0 (frame past the file end), 2 (the "ab" frame) or -1 (frame record without time and
    // id).
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        std::string path = dir.file("m.oni");
        write_file(path, row.bytes);
        vzt::LogCapture log;
        oni_reader_t *r = oni_reader_open(path.c_str(), nullptr, nullptr);
        ASSERT_EQ(r != nullptr, row.opens);
        if (!r) {
            // A refused file must log an error.
            EXPECT_TRUE(log.has_error()) << log.text();
            continue;
        }
        oni_istream_t *s = oni_reader_get_stream(r, 0);
        ASSERT_NE(s, nullptr);
        // No opened row keeps a seek table; the lying and past tables are dropped and frames are
        // found by scanning.
        EXPECT_EQ(s->seek_table, nullptr);
        char buf[16];
        EXPECT_EQ(oni_istream_get_frame(s, buf, sizeof buf, nullptr, nullptr), row.first_read);
        oni_reader_close(r);
    }
    vzt::LogCapture log;
    // A file that does not exist is refused with its own log message.
    EXPECT_EQ(oni_reader_open(dir.file("missing.oni").c_str(), nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.has("open file failed")) << log.text();
}

} // namespace
