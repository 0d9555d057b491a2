// The writer's bytes, checked with the test walker (which shares no code with
// the library): record order, fields, undo chains, seek tables and the
// headers rewritten at close.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <vector>

#include "log_capture.h"
#include "oni_walk.h"
#include "record/vz_oni.h"
#include "vz_test_util.h"

namespace {

using vzt::OniFields;
using vzt::OniFile;

// Reads the whole file and parses it with the test walker; a parse failure fails the test with the
// walker's reason but still returns what was parsed.
OniFile walk(const std::string &path)
{
    OniFile f;
    std::string why;
    EXPECT_TRUE(vzt::oni_walk(vzt::read_file(path), &f, &why)) << why;
    return f;
}

// Defaults to 4x2 pixels of 2 bytes, a 16-byte frame, pixel format 100, maximum 4096, 30 fps.
oni_stream_info_t depth_info(uint32_t w = 4, uint32_t h = 2)
{
    return oni_stream_info_t{ONI_NODE_DEPTH, nullptr, 100, 4096, w, h, 2, 30};
}

std::string u32s(std::initializer_list<uint32_t> v)
{
    std::string s;
    for (uint32_t x : v)
        vzt::put_u32(s, x);
    return s;
}

// Property record: name and value bytes as stored (ints as 8 bytes).
struct Prop {
    uint32_t type;
    std::string name;
    std::string value;
};

// Decodes a property record: types 3, 4 and 6 carry a 32-bit size and that many bytes, type 5 a
// string, and any other type just a name. Also checks that the fields are consumed exactly and the
// record has no payload.
Prop decode_prop(const vzt::OniRecord &r)
{
    OniFields f(r.fields);
    Prop p{r.type, f.str(), ""};
    if (r.type == 3 || r.type == 4 || r.type == 6)
        p.value = f.bytes(f.u32());
    else if (r.type == 5)
        p.value = f.str();
    EXPECT_FALSE(f.bad) << p.name;
    EXPECT_TRUE(f.at_end()) << p.name;
    EXPECT_EQ(r.payload_size, 0u) << p.name;
    return p;
}

// An integer property's value as its 8 stored bytes, for comparison with decode_prop().
std::string int8(uint64_t v)
{
    std::string s;
    vzt::put_u64(s, v);
    return s;
}

TEST(OniWriter, OneDepthStreamTwoFramesAndAPropertyChange)
{
    vzt::TempDir dir;
    std::string path = dir.file("rec.oni");
    oni_writer_t *w = oni_writer_open(path.c_str());
    ASSERT_NE(w, nullptr);
    oni_stream_info_t info = depth_info();
    oni_ostream_t *s = oni_ostream_open(w, &info);
    ASSERT_NE(s, nullptr);
    uint64_t v = 7;
    ASSERT_EQ(oni_ostream_set_property(s, ONI_PROP_INT, "VZ_CONF_INTG1_US", &v, 8), 0);
    std::string f1(16, '\x11'), f2(16, '\x22');
    ASSERT_EQ(oni_ostream_save_frame(s, f1.data(), 16, 1000001), 0);
    ASSERT_EQ(oni_ostream_save_frame(s, f2.data(), 16, 1033334), 0);
    ASSERT_EQ(oni_writer_close(w), 0);

    OniFile f = walk(path);
    EXPECT_EQ(f.id, "NI10");
    EXPECT_EQ(f.ver_major, 1);
    EXPECT_EQ(f.ver_minor, 0);
    EXPECT_EQ(f.ver_maintenance, 1);
    EXPECT_EQ(f.ver_build, 0u);
    // The header's maximum timestamp stays all ones even after close.
    EXPECT_EQ(f.max_timestamp, ~0ull);
    EXPECT_EQ(f.max_node_id, 1u);

    std::vector<uint32_t> types;
    for (auto &r : f.records)
        types.push_back(r.type);
    // Node added, ten standard properties, a type 9 record, the user property, data begin, two
    // frames, node removed, the seek table, and an end record.
    std::vector<uint32_t> want = {13, 3, 3, 3, 3, 6, 6, 6, 3, 3, 6, 9, 3, 8, 10, 10, 7, 14, 11};
    ASSERT_EQ(types, want);
    // Every record but the last belongs to node 1; the final record uses node 0.
    for (size_t i = 0; i + 1 < f.records.size(); i++)
        EXPECT_EQ(f.records[i].node_id, 1u) << i;
    EXPECT_EQ(f.records.back().node_id, 0u);

    // The standard properties of a 4x2 depth stream in 1 mm at 30 fps.
    const Prop standard[] = {
        {3, "oniRequiredFrameSize", int8(16)},
        {3, "xnIsGenerating", int8(1)},
        {3, "xnDeviceMaxDepth", int8(4096)},
        {3, "xnSupportedMapOutputModesCount", int8(1)},
        {6, "xnSupportedMapOutputModes", u32s({4, 2, 30})},
        {6, "xnMapOutputMode", u32s({4, 2, 30})},
        {6, "xnSupportedPixelFormats", u32s({8})},
        {3, "xnPixelFormat", int8(4)},
        {3, "oniPixelFormat", int8(100)},
        {6, "xnCropping", std::string(12, '\0')},
    };
    for (size_t i = 0; i < 10; i++) {
        Prop p = decode_prop(f.records[1 + i]);
        EXPECT_EQ(p.name, standard[i].name);
        EXPECT_EQ(p.type, standard[i].type) << p.name;
        EXPECT_EQ(p.value, standard[i].value) << p.name;
        // Each standard property is the first of its name, so its undo position is 0.
        EXPECT_EQ(f.records[1 + i].undo, 0u) << p.name;
    }
    // The user property follows the type 9 record, carrying the value 7.
    EXPECT_EQ(decode_prop(f.records[12]).value, int8(7));

    // Node added, rewritten at close with the real count and the table's offset.
    const auto &added = f.records[0];
    // The node record starts right after the 24-byte file header.
    EXPECT_EQ(added.offset, 24u);
    OniFields na(added.fields);
    EXPECT_EQ(na.str(), "Depth");
    EXPECT_EQ(na.u32(), 2u);
    EXPECT_EQ(na.bytes(4), "NONE");
    // Close overwrites the frame count with 2; before close it holds 0xFFFFFFFF, as the slot test
    // shows.
    EXPECT_EQ(na.u32(), 2u);
    EXPECT_EQ(na.u64(), 0u);
    // Close also writes the last frame's timestamp and the seek table's offset.
    EXPECT_EQ(na.u64(), 1033334u);
    EXPECT_EQ(na.u64(), f.records[17].offset);
    EXPECT_TRUE(na.at_end());

    const auto &begin = f.records[13], &d1 = f.records[14], &d2 = f.records[15];
    OniFields nb(begin.fields);
    EXPECT_EQ(nb.u32(), 0xFFFFFFFFu);
    EXPECT_EQ(nb.u64(), ~0ull);
    OniFields a(d1.fields), b(d2.fields);
    EXPECT_EQ(a.u64(), 1000001u);
    EXPECT_EQ(a.u32(), 1u);
    EXPECT_EQ(b.u64(), 1033334u);
    EXPECT_EQ(b.u32(), 2u);
    EXPECT_TRUE(a.at_end() && b.at_end());
    EXPECT_EQ(d1.payload, f1);
    EXPECT_EQ(d2.payload, f2);
    EXPECT_EQ(d1.undo, 0u);
    EXPECT_EQ(d2.undo, begin.offset); // the first frame's position is its data-begin record
    EXPECT_EQ(f.records[16].undo, 24u);  // node removed points at node added

    // Seek table: a zero entry, then one entry per frame.
    const auto &tab = f.records[17];
    // Payload is 60 bytes: three 20-byte entries, a zeroed one, then one per frame. Each entry is
    // a timestamp, a 32-bit zero, and a file offset.
    EXPECT_EQ(tab.fields_size, 28u);
    ASSERT_EQ(tab.payload_size, 60u);
    OniFields t(tab.payload);
    EXPECT_EQ(t.bytes(20), std::string(20, '\0'));
    EXPECT_EQ(t.u64(), 1000001u);
    EXPECT_EQ(t.u32(), 0u);
    // The first frame's entry points at the data-begin record, the second at the frame's own
    // record.
    EXPECT_EQ(t.u64(), begin.offset);
    EXPECT_EQ(t.u64(), 1033334u);
    EXPECT_EQ(t.u32(), 0u);
    EXPECT_EQ(t.u64(), d2.offset);
    EXPECT_TRUE(t.at_end());
}

TEST(OniWriter, PropertyUndoChainsAndNames)
{
    vzt::TempDir dir;
    std::string path = dir.file("p.oni");
    oni_writer_t *w = oni_writer_open(path.c_str());
    oni_stream_info_t dev{ONI_NODE_DEVICE, nullptr, 0, 0, 0, 0, 0, 0};
    oni_ostream_t *s = oni_ostream_open(w, &dev);
    ASSERT_NE(s, nullptr);
    // Names of 47 and 48 characters sit on either side of the undo cache's name limit; 300
    // characters exceeds the stored name length.
    std::string n47(47, 'a'), n48(48, 'b'), n300(300, 'c');
    double real = 1.0;
    uint8_t gen[3] = {1, 2, 3};
    const char *text = "hello";
    // name, written three times each
    for (int k = 0; k < 3; k++) {
        // The four calls per round give four records, so records for the same name lie 4 apart.
        ASSERT_EQ(oni_ostream_set_property(s, ONI_PROP_REAL, "VZ_REP_VER", &real, 8), 0);
        ASSERT_EQ(oni_ostream_set_property(s, ONI_PROP_GENERAL, n47.c_str(), gen, 3), 0);
        ASSERT_EQ(oni_ostream_set_property(s, ONI_PROP_STRING, n48.c_str(), text, 0), 0);
        ASSERT_EQ(oni_ostream_set_property(s, ONI_PROP_INT, n300.c_str(), &real, 8), 0);
    }
    // Kind 7 is refused with -1.
    EXPECT_EQ(oni_ostream_set_property(s, 7, "unknown kind", &real, 8), -1);
    ASSERT_EQ(oni_writer_close(w), 0);

    OniFile f = walk(path);
    // A device stream gets no standard properties.
    ASSERT_EQ(f.records[0].type, 13u);
    // A device node is followed directly by the type 9 record, with no standard properties in
    // between.
    ASSERT_EQ(f.records[1].type, 9u);
    struct Row {
        int line;
        size_t first; // index of the first of the three records
        uint32_t type;
        std::string stored_name;
        bool chained;
    } rows[] = {
        {__LINE__, 2, 4, "VZ_REP_VER", true},
        {__LINE__, 3, 6, n47, true},
        {__LINE__, 4, 5, n48, false},             // longer than the cache keeps: never chained
        {__LINE__, 5, 3, std::string(255, 'c'), false},
    };
    // A chained name's later records each carry the previous record's offset as their undo; an
    // unchained name always has undo 0.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        uint64_t prev = 0;
        for (int k = 0; k < 3; k++) {
            const auto &rec = f.records[r.first + 4 * k];
            Prop p = decode_prop(rec);
            EXPECT_EQ(p.type, r.type);
            EXPECT_EQ(p.name, r.stored_name);
            EXPECT_EQ(rec.undo, r.chained ? prev : 0u);
            prev = rec.offset;
        }
    }
    // REAL values are stored as the 8 bytes of the double 1.0.
    EXPECT_EQ(decode_prop(f.records[2]).value, std::string("\0\0\0\0\0\0\xf0\x3f", 8));
    EXPECT_EQ(decode_prop(f.records[3]).value, std::string("\1\2\3", 3));
    EXPECT_EQ(decode_prop(f.records[4]).value, "hello");
    OniFields cut(f.records[5].fields);
    cut.str();
    // The 300-character name is cut to 255 characters, with a stored length field of 256.
    EXPECT_EQ(cut.last_str_len, 256u);
}

TEST(OniWriter, StreamSlotsNodeIdsAndHeaderPatchedWhileOpen)
{
    vzt::TempDir dir;
    std::string path = dir.file("s.oni");
    oni_writer_t *w = oni_writer_open(path.c_str());
    ASSERT_NE(w, nullptr);
    // Pixel format 0, so the node gets none of the pixel-format or maximum-depth properties, as
    // checked at the end.
    oni_stream_info_t ir{ONI_NODE_IR, "VZ_IR", 0, 16384, 2, 2, 2, 5};
    oni_ostream_t *s[8];
    for (int i = 0; i < 8; i++) {
        s[i] = oni_ostream_open(w, &ir);
        ASSERT_NE(s[i], nullptr) << i;
        // After the second stream opens, the file already reads as valid: the header names 2
        // nodes, and the first node's count is the unknown marker 0xFFFFFFFF.
        if (i == 1) {
            // Before any close the header already names the streams opened so far.
            OniFile mid = walk(path);
            EXPECT_EQ(mid.max_node_id, 2u);
            OniFields na(mid.records[0].fields);
            EXPECT_EQ(na.str(), "VZ_IR");
            // Skips the node type and the four codec bytes to reach the count.
            na.u32();
            na.u32();
            EXPECT_EQ(na.u32(), 0xFFFFFFFFu);
        }
    }
    // Eight slots are all taken, so a ninth stream is refused.
    EXPECT_EQ(oni_ostream_open(w, &ir), nullptr); // a ninth stream
    EXPECT_EQ(oni_ostream_close(s[0]), 0);
    EXPECT_EQ(oni_ostream_close(s[0]), 0); // second close does nothing
    // Closing stream 0 does not free its slot.
    EXPECT_EQ(oni_ostream_open(w, &ir), nullptr); // closed streams keep their slot
    uint16_t px[4] = {1, 2, 3, 4};
    // Saving on a closed stream returns -1.
    EXPECT_EQ(oni_ostream_save_frame(s[0], px, 8, 0), -1); // closed
    ASSERT_EQ(oni_writer_close(w), 0);

    OniFile f = walk(path);
    EXPECT_EQ(f.max_node_id, 8u);
    std::vector<uint32_t> ids;
    for (auto &r : f.records)
        if (r.type == 13)
            ids.push_back(r.node_id);
    // Node ids are 1 to 8 in open order, and the header's maximum id follows the last.
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Pixel format 0: output modes, then only the cropping.
    std::vector<std::string> names;
    // Collects the property names between the first node record and its type 9 record.
    for (size_t i = 1; f.records[i].type != 9; i++)
        names.push_back(decode_prop(f.records[i]).name);
    EXPECT_EQ(names, (std::vector<std::string>{"oniRequiredFrameSize", "xnIsGenerating",
                                               "xnSupportedMapOutputModesCount",
                                               "xnSupportedMapOutputModes", "xnMapOutputMode",
                                               "xnCropping"}));
}

TEST(OniWriter, RecordsLargerThanTheBufferAreWrittenWhole)
{
    vzt::TempDir dir;
    std::string path = dir.file("big.oni");
    oni_writer_t *w = oni_writer_open(path.c_str());
    oni_stream_info_t info = depth_info(2048, 1024);
    oni_ostream_t *s = oni_ostream_open(w, &info);
    std::string big(2048 * 1024 * 2, '\0'); // 4 MiB, above the 3 MiB record buffer
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7 + (i >> 13));
    ASSERT_EQ(oni_ostream_save_frame(s, big.data(), (uint32_t)big.size(), 5), 0);
    // 160000 frames give a seek table of 3.2 MB, also above the buffer.
    const uint32_t n = 160000;
    uint16_t tiny = 9;
    // Tiny frames with timestamps 10 to 160009, each adding an entry to the seek table.
    for (uint32_t i = 0; i < n; i++)
        ASSERT_EQ(oni_ostream_save_frame(s, &tiny, 2, 10 + i), 0);
    ASSERT_EQ(oni_writer_close(w), 0);

    OniFile f = walk(path);
    const vzt::OniRecord *tab = nullptr, *first = nullptr;
    for (auto &r : f.records) {
        if (r.type == 10 && !first)
            first = &r;
        if (r.type == 14)
            tab = &r;
    }
    ASSERT_TRUE(first && tab);
    EXPECT_EQ(first->payload, big);
    // Entries are one zeroed entry plus one per frame: 1 + 1 + 160000 = 160002 of 20 bytes,
    // 3,200,040 bytes in all.
    EXPECT_EQ(tab->payload_size, (n + 2) * 20u);
    OniFields t(tab->payload);
    // Skips the zeroed entry, the large frame and the first n-1 tiny frames, landing on the last
    // entry, whose timestamp is 10 + n - 1.
    t.bytes(20 * (n + 1));
    EXPECT_EQ(t.u64(), 10u + n - 1);
}

// A write that fails (here: the file size limit, as a full disk would) is
// reported, and the file is left as it was: every frame before stays readable.
TEST(OniWriter, WriteFailureIsReportedAndLeavesTheFileReadable)
{
    vzt::TempDir dir;
    std::string path = dir.file("full.oni");
    oni_writer_t *w = oni_writer_open(path.c_str());
    oni_stream_info_t info = depth_info(16, 16);
    oni_ostream_t *s = oni_ostream_open(w, &info);
    std::vector<uint16_t> px(256);
    // Three 512-byte frames, each filled with 100, 101 and 102.
    for (int i = 0; i < 3; i++) {
        px.assign(256, (uint16_t)(100 + i));
        ASSERT_EQ(oni_ostream_save_frame(s, px.data(), 512, 0), 0);
    }
    // The file size after three complete frames, the base for the limit below.
    size_t good = vzt::read_file(path).size();

    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Ignoring SIGXFSZ makes a write past RLIMIT_FSIZE fail with an error instead of ending the
    // process.
    auto old_sig = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    // 300 bytes of room cannot hold a 512-byte frame or a 512-byte property, but can hold a small
    // integer property.
    lim.rlim_cur = good + 300; // room for part of a frame record only
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    px.assign(256, 999);
    vzt::LogCapture log; // its own file is elsewhere, below the limit
    int rc1 = oni_ostream_save_frame(s, px.data(), 512, 0);
    uint64_t v = 1;
    int rc2 = oni_ostream_set_property(s, ONI_PROP_GENERAL, "xnBig", px.data(), 512);
    int rc3 = oni_ostream_set_property(s, ONI_PROP_INT, "xnSmall", &v, 8); // fits
    // Restores the limit and the signal before any check, so a failed expectation can't leave them
    // changed for later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_sig);
    EXPECT_TRUE(log.has_error()) << log.text();
    EXPECT_EQ(rc1, -1);
    EXPECT_EQ(rc2, -1);
    EXPECT_EQ(rc3, 0);
    px.assign(256, 103);
    // Writing continues after the failures, and this frame must be stored whole.
    ASSERT_EQ(oni_ostream_save_frame(s, px.data(), 512, 0), 0);
    ASSERT_EQ(oni_writer_close(w), 0);

    OniFile f = walk(path); // no partial record left behind
    std::vector<uint16_t> firsts;
    for (auto &r : f.records)
        if (r.type == 10)
            firsts.push_back((uint16_t)((uint8_t)r.payload[0] | ((uint8_t)r.payload[1] << 8)));
    EXPECT_EQ(firsts, (std::vector<uint16_t>{100, 101, 102, 103}));
}

} // namespace
