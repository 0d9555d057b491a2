// Calibration parameter file reader against files built from the layouts
// (tests/support/calib_file_builder): block index of both framings, the
// verification edge cases as a table, every flipped byte, every truncation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/vz_log.h"
#include "calib/vz_param.h"
#include "calib_file_builder.h"
#include "log_capture.h"
#include "vz_test_util.h"

namespace {

using vzt::Buf;
using vzt::CalibFileBuilder;

// A current-layout file with one block of each kind the loaders read, and
// one of an unknown type.
CalibFileBuilder full_file()
{
    vzt::DrnuDesc d;
    std::vector<vzt::DrnuRecord> recs(2);
    for (auto &r : recs)
        r.phase.assign(d.w * d.h, 1234);
    vzt::LensModel lens;
    lens.grad.assign(2 * lens.w * lens.h, 0.5f);
    lens.reflect.assign(3, 0.25f);
    CalibFileBuilder b;
    b.block(1, vzt::drnu_ref_data(d, true, recs))
        .block(3, vzt::drnu_table_data(d, true, 1000, 0, std::vector<float>(2 * d.w * d.h, 1.0f)))
        .framed(vzt::lens_model_bytes(lens))
        .block(5, vzt::temp_sample_data({}, {{500, 15, 300, 310, 1000}, {500, 15, 400, 410, 1100}}))
        .block(6, vzt::temp_coef_data({}, {1, 2, 3, 4, 5}))
        .block(9, Buf(7, 0xAB));
    return b;
}

CalibFileBuilder old_file()
{
    CalibFileBuilder b;
    b.ver = 139;
    b.data_ver = 141;
    vzt::DrnuDesc d;
    b.unit(d, Buf(40, 1)).unit(d, Buf(24, 2));
    return b;
}

bool opens(const std::string &path, vezor_param_file_t *pf)
{
    bool ok = vezor_param_open_file(pf, path.c_str());
    EXPECT_EQ(pf->opened, ok ? 1 : 0);
    vezor_param_close(pf);
    return ok;
}

TEST(ParamFile, IndexesBlocksOfBothFramings)
{
    vzt::TempDir dir;
    for (bool current : {true, false}) {
        CalibFileBuilder b = current ? full_file() : old_file();
        const Buf bytes = b.build();
        const std::string path = dir.file(current ? "cur.bin" : "old.bin");
        vzt::write_bytes(path, bytes);

        static vezor_param_file_t pf;
        ASSERT_TRUE(vezor_param_open_file(&pf, path.c_str())) << current;
        EXPECT_EQ(pf.opened, 1);
        EXPECT_EQ(std::string(pf.fname), path);
        EXPECT_EQ(std::memcmp(&pf.hdr, bytes.data(), VZ_PARAM_HDR_SIZE), 0);
        EXPECT_EQ(+pf.hdr.blk_cnt, b.blocks.size());
        EXPECT_EQ(ftell(pf.fp), (long)bytes.size()); // after the last block
        size_t ofs = VZ_PARAM_HDR_SIZE;
        for (size_t i = 0; i < b.blocks.size(); i++) {
            EXPECT_EQ(pf.blk_ofs[i], (int32_t)ofs) << i;
            EXPECT_EQ(+pf.blk[i].size, b.blocks[i].size()) << i; // whole block, header included
            EXPECT_EQ(pf.blk[i].type, current ? b.blocks[i][0] : 1) << i;
            ofs += b.blocks[i].size();
        }
        vezor_param_close(&pf);
        EXPECT_EQ(pf.opened, 0);
        EXPECT_EQ(pf.fp, nullptr);
        vezor_param_close(&pf); // again: nothing
        vezor_param_close(nullptr);
    }
}

// The verification edge cases, each a change to a valid file.
TEST(ParamFile, VerificationEdgeCases)
{
    vzt::TempDir dir;
    vzt::LogCapture log;
    // The name field fills all 64 bytes; cx behind it starts with a printable
    // byte, so reading the name past its field would show in the line.
    static const std::string long_name = "name=" + std::string(64, 'n') + "\n";
    struct Row {
        int line;
        const char *what;
        void (*edit)(CalibFileBuilder &);
        bool ok;
        const char *log; // expected in the log, or ""
    } rows[] = {
        {__LINE__, "valid", [](CalibFileBuilder &) {}, true, "calib param : ver=140, ts=1700000001, blk cnt=6"},
        {__LINE__, "ver 140, magic 1000", [](CalibFileBuilder &b) { b.magic = std::string("\xE8\x03\0\0", 4); },
         false, "[WRN][_param_verify]wrong magic id (ver=140): 0x3e8"},
        {__LINE__, "ver 139, magic VZP1", [](CalibFileBuilder &b) { b.ver = 139; b.magic = "VZP1"; b.blocks.clear(); },
         false, "wrong magic id (ver=139): 0x31505a56"},
        {__LINE__, "ver 139, magic 1000",
         [](CalibFileBuilder &b) { b = old_file(); }, true, ""},
        {__LINE__, "header checksum", [](CalibFileBuilder &b) { b.hdr_cksum = 0x1234; }, false,
         "wrong cksum (ver=140): 0x1234"},
        {__LINE__, "empty name skips lens range", [](CalibFileBuilder &b) { b.cx = 5; b.cy = 5000; }, true, ""},
        {__LINE__, "cx 15.9", [](CalibFileBuilder &b) { b.name = "lens"; b.cx = 15.9; }, false,
         "wrong range for lens param: cx/cy=15.9/120.0, name="},
        {__LINE__, "cy 1024.1", [](CalibFileBuilder &b) { b.name = "lens"; b.cy = 1024.1; }, false, "wrong range"},
        {__LINE__, "cx, cy at the bounds", [](CalibFileBuilder &b) { b.name = "lens"; b.cx = 16.0; b.cy = 1024.0; },
         true, ""},
        {__LINE__, "cx NaN passes", [](CalibFileBuilder &b) { b.name = "lens"; b.cx = NAN; }, true, ""},
        {__LINE__, "64-byte name, no NUL",
         [](CalibFileBuilder &b) { b.name = std::string(64, 'n'); b.cx = 3.14159; }, false, long_name.c_str()},
        {__LINE__, "100 blocks", [](CalibFileBuilder &b) { b.blk_cnt = 100; }, false, "too much param blks: 100"},
        {__LINE__, "99 blocks",
         [](CalibFileBuilder &b) { b.blocks.clear(); for (int i = 0; i < 99; i++) b.block(7, Buf(i % 5, (uint8_t)i)); },
         true, "blk cnt=99"},
        {__LINE__, "no block, size 0, cksum 0",
         [](CalibFileBuilder &b) { b.blocks.clear(); b.blk_size = 0; b.blk_cksum = 0; }, true, ""},
        {__LINE__, "size 0 skips the size check", [](CalibFileBuilder &b) { b.blk_size = 0; }, true, ""},
        {__LINE__, "size 0 still checks the checksum",
         [](CalibFileBuilder &b) { b.blk_size = 0; b.blk_cksum = 0x0101; }, false,
         "param blks cksum failed: ck_sum=0x101"},
        {__LINE__, "size below 5 per block", [](CalibFileBuilder &b) { b.blk_size = 29; }, false,
         "wrong blk total size: 29,max blk size is 1073741824"},
        {__LINE__, "size above 2^30", [](CalibFileBuilder &b) { b.blk_size = (1u << 30) + 1; }, false,
         "wrong blk total size"},
        {__LINE__, "size not the sum", [](CalibFileBuilder &b) { b.blk_size = 1000; }, false,
         "param blks size wrong: size=1000 (expect"},
        {__LINE__, "old unit type 2",
         [](CalibFileBuilder &b) { b = old_file(); b.unit({}, Buf(3, 0), 2); }, false, "wrong blk unit type: 2"},
        {__LINE__, "block data beyond the file, total not given",
         [](CalibFileBuilder &b) { b.blk_size = 0; b.framed({7, 0xF0, 0xFF, 0xFF, 0xFF}); }, false,
         "read blk#6 data failed"},
        {__LINE__, "more blocks counted than present", [](CalibFileBuilder &b) { b.blk_cnt = 7; b.blk_size = 0; },
         false, "read par_dev_hdr failed"},
    };
    for (auto &r : rows) {
        CalibFileBuilder b = full_file();
        r.edit(b);
        const std::string path = dir.file("f.bin");
        b.write(path);
        log.take();
        static vezor_param_file_t pf;
        EXPECT_EQ(opens(path, &pf), r.ok) << r.what << ", line " << r.line;
        const std::string text = log.take();
        EXPECT_NE(text.find(r.log), std::string::npos) << r.what << ", line " << r.line << "\n" << text;
        if (!r.ok && std::string(r.log).find("_param_verify") != std::string::npos) {
            EXPECT_NE(text.find("_param_verify failed: " + path), std::string::npos);
        }
    }

    // File names: as long as the room allows open (a 255-character prefix
    // and the file name fit); one more fails after the blocks were verified.
    const size_t room = VZ_PARAM_FNAME_ROOM;
    ASSERT_GE(room, 255u + sizeof "vezor_param_4294967295.bin");
    for (size_t len : {room - 1, room}) {
        // A directory and a file name, each within the 255 bytes of a
        // name component.
        std::string path = dir.path() + "/" + std::string(150, 'd');
        mkdir(path.c_str(), 0700);
        path += "/";
        ASSERT_LT(path.size(), len);
        path += std::string(len - path.size(), 'p');
        ASSERT_EQ(path.size(), len);
        full_file().write(path);
        log.take();
        static vezor_param_file_t pf;
        EXPECT_EQ(opens(path, &pf), len < room) << len;
        if (len == room) {
            EXPECT_NE(log.take().find("param filename too long: len=" + std::to_string(room)),
                      std::string::npos);
        }
    }

    static vezor_param_file_t pf;
    log.take();
    EXPECT_FALSE(opens(dir.file("missing.bin"), &pf));
    EXPECT_NE(log.take().find("[DBG][vezor_param_open_file]open calib bin failed: " + dir.file("missing.bin")),
              std::string::npos);
    EXPECT_FALSE(vezor_param_open_file(nullptr, "x"));
}

// Every single flipped byte of a current file fails verification, except in
// the fields the reader does not check (version within the layout, time
// stamps, uninterpreted bytes, data version).
TEST(ParamFile, EveryFlippedByteOfACurrentFileIsCaught)
{
    vzt::TempDir dir;
    const Buf good = full_file().build();
    const std::string path = dir.file("flip.bin");
    auto unchecked = [](size_t i) {
        return i <= 4 || (i >= 9 && i <= 17) || (i >= 1188 && i <= 1191);
    };
    int wrong = 0;
    for (size_t i = 0; i < good.size(); i++) {
        Buf b = good;
        b[i] ^= 0x01;
        vzt::write_bytes(path, b);
        static vezor_param_file_t pf;
        if (opens(path, &pf) != unchecked(i) && ++wrong < 10)
            ADD_FAILURE() << "byte " << i << " flipped: opened " << !unchecked(i);
    }
    EXPECT_EQ(wrong, 0);
}

// Old files carry no block checksum: their framing fields are what a flip
// can break.
TEST(ParamFile, FlippedFramingOfAnOldFileIsCaught)
{
    vzt::TempDir dir;
    CalibFileBuilder b = old_file();
    const Buf good = b.build();
    const size_t second = VZ_PARAM_HDR_SIZE + b.blocks[0].size();
    struct Row {
        int line;
        size_t pos;
        uint8_t mask;
        bool ok;
    } rows[] = {
        {__LINE__, 5, 0x01, false},                       // magic
        {__LINE__, 100, 0x01, false},                     // under the header checksum
        {__LINE__, VZ_PARAM_HDR_SIZE, 0x02, false},        // unit type of block 0
        {__LINE__, second + 22, 0x01, false},              // data size of the last block: past the end
        {__LINE__, second + 45, 0xFF, true},               // data bytes are not checked
    };
    for (auto &r : rows) {
        Buf f = good;
        f[r.pos] ^= r.mask;
        vzt::write_bytes(dir.file("old.bin"), f);
        static vezor_param_file_t pf;
        EXPECT_EQ(opens(dir.file("old.bin"), &pf), r.ok) << "line " << r.line;
    }
}

// A file cut anywhere fails: in the header, in a block header, in block
// data, of both framings (old files included, whose blocks are skipped by
// seeking and would otherwise pass).
TEST(ParamFile, EveryTruncationFails)
{
    vzt::TempDir dir;
    for (const Buf &good : {full_file().build(), old_file().build()}) {
        for (size_t len : {(size_t)0, (size_t)1, (size_t)1201}) {
            vzt::write_bytes(dir.file("t.bin"), Buf(good.begin(), good.begin() + len));
            static vezor_param_file_t pf;
            EXPECT_FALSE(opens(dir.file("t.bin"), &pf)) << len;
        }
        for (size_t len = VZ_PARAM_HDR_SIZE; len < good.size(); len++) {
            vzt::write_bytes(dir.file("t.bin"), Buf(good.begin(), good.begin() + len));
            static vezor_param_file_t pf;
            EXPECT_FALSE(opens(dir.file("t.bin"), &pf)) << len << " of " << good.size();
        }
    }
}

} // namespace
