// Lens files: the text file of the undistortion map and the binary
// per-pixel model, from files built from the layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/vz_log.h"
#include "calib/vz_param.h"
#include "calib/vz_param_check.h"
#include "calib_file_builder.h"
#include "log_capture.h"
#include "vz_test_util.h"

namespace {

using vzt::Buf;

// Writes the text's bytes as they stand, with no terminating NUL and no newline added, so each row
// controls exactly how its file ends.
void write_text(const std::string &path, const std::string &text)
{
    vzt::write_bytes(path, Buf(text.begin(), text.end()));
}

// The numbers are read as one stream, spaces, tabs and newlines alike: four leading values, then
// the coefficients, then width and height as the last two. The coefficient count is whatever lies
// between, so "100 80 200 200 320 240" gives 6 numbers and 0 coefficients, and the 20-number row
// gives 20 - 4 - 2 = 14.
TEST(LensText, LoadsOrSkips)
{
    vzt::TempDir dir;
    struct Row {
        int line;
        const char *text;
        int ok;
        uint32_t n_dcoef, w, h;
        std::vector<double> coef;
    } rows[] = {
        {__LINE__, "100 80 200 200 320 240", 1, 0, 320, 240, {}},
        {__LINE__, "100.5\n80.25\t210 205\n0.1 -0.02 0.003 0.0004 -0.5\n640 480\n", 1, 5, 640, 480,
         {0.1, -0.02, 0.003, 0.0004, -0.5}},
        // 14 coefficients and the size: 20 numbers in all.
        {__LINE__, "1 2 3 4 1 2 3 4 5 6 7 8 9 10 11 12 13 14 64 48", 1, 14, 64, 48,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {__LINE__, "100 80 200 200 320.0005 240", 1, 0, 320, 240, {}}, // within 0.001
        {__LINE__, "100 80 200 200 0.1 320.5 240", 0, 0, 0, 0, {}},     // width not integral
        {__LINE__, "100 80 200 200", 0, 0, 0, 0, {}},
        {__LINE__, "100 80 200 200 320", 0, 0, 0, 0, {}},
        {__LINE__, "100 80 200", 0, 0, 0, 0, {}},
        {__LINE__, "100 80 200 200 0 240", 0, 0, 0, 0, {}},
        {__LINE__, "100 80 200 200 320 -240", 0, 0, 0, 0, {}},
        {__LINE__, "100 80 200 200 1e300 240", 0, 0, 0, 0, {}}, // no integer
        {__LINE__, "100 80 200 200 nan 240", 0, 0, 0, 0, {}},
        // A token that is no number stops the stream: every later slot is 0.
        {__LINE__, "100 80 200 200 320 240 junk", 0, 0, 0, 0, {}},
        {__LINE__, "", 0, 0, 0, 0, {}},
    };
    for (auto &r : rows) {
        const std::string path = dir.file("lens.txt");
        write_text(path, r.text);
        vz_calib_len_param_t p;
        // The 0x5A fill is a known pattern, so a refused file can be checked to have left every
        // byte of the output as it was.
        std::memset(&p, 0x5A, sizeof p);
        const vz_calib_len_param_t before = p;
        ASSERT_EQ(vezor_param_len_load_2d_file(&p, path.c_str()), r.ok) << "line " << r.line;
        if (!r.ok) {
            EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0) << "touched, line " << r.line;
            continue;
        }
        EXPECT_EQ(p.n_dcoef, r.n_dcoef) << "line " << r.line;
        EXPECT_EQ(p.img_w, r.w) << "line " << r.line;
        EXPECT_EQ(p.img_h, r.h) << "line " << r.line;
        // All 16 slots are compared, not only the row's coefficients: slots past them must read
        // 0.0, so a successful load clears what the fill left there.
        for (int j = 0; j < 16; j++)
            EXPECT_EQ(p.dcoef[j], j < (int)r.coef.size() ? r.coef[j] : 0.0) << j << ", line " << r.line;
    }
    vz_calib_len_param_t p;
    // A missing file and a null output struct both return 0 rather than crashing.
    EXPECT_EQ(vezor_param_len_load_2d_file(&p, dir.file("missing.txt").c_str()), 0);
    EXPECT_EQ(vezor_param_len_load_2d_file(nullptr, dir.file("lens.txt").c_str()), 0);
}

// Each gradient index i holds i + 0.5, so every value is distinct and a misplaced read shows. The
// reflect values are -1, -2, -3, and dcoef[0] is 0.125 so the load can be checked field by field.
vzt::LensModel model(uint32_t w, uint32_t h)
{
    vzt::LensModel m;
    m.w = w;
    m.h = h;
    for (uint32_t i = 0; i < 2 * w * h; i++)
        m.grad.push_back(0.5f + (float)i);
    for (uint32_t i = 0; i < 3; i++)
        m.reflect.push_back(-1.0f - (float)i);
    m.dcoef[0] = 0.125f;
    return m;
}

TEST(LensBinary, LoadsTheModelWithAlignedArrays)
{
    vzt::TempDir dir;
    const vzt::LensModel lm = model(4, 3);
    const Buf bytes = vzt::lens_model_bytes(lm);
    vzt::write_bytes(dir.file("lens.bin"), bytes);
    vezor_param_len_bin_t *m = vezor_param_len_load_bin_file(dir.file("lens.bin").c_str());
    ASSERT_TRUE(m);
    // A byte-for-byte match means the returned struct is the file image itself, not a converted
    // copy.
    EXPECT_EQ(std::memcmp(m, bytes.data(), bytes.size()), 0); // the bytes as stored
    EXPECT_EQ(+m->img_w, 4u);
    // 2 gradients per pixel of the 4 x 3 model: 2 * 12 = 24.
    EXPECT_EQ(+m->n_grad, 24u);
    EXPECT_EQ(+m->dcoef[0], 0.125f);
    // The plane is expected to be float-aligned and to start with the first gradients, one value
    // for each of the 12 pixels.
    float *plane = vz_param_len_bin_plane(m);
    ASSERT_TRUE(plane);
    EXPECT_EQ((uintptr_t)plane % alignof(float), 0u);
    for (uint32_t i = 0; i < 12; i++)
        EXPECT_EQ(plane[i], lm.grad[i]);
    // The third reflect value is -1 - 2 = -3.
    EXPECT_EQ(vz_param_len_bin_reflect(m)[2], -3.0f);
    vezor_param_len_unload(m);
    vezor_param_len_unload(nullptr);
}

TEST(LensBinary, RefusesBadModels)
{
    vzt::TempDir dir;
    // The capture is held in an optional so that reset() can end it before the final calls, which
    // then run with no log attached.
    std::optional<vzt::LogCapture> log(std::in_place);
    struct Row {
        int line;
        const char *what;
        void (*edit)(vzt::LensModel &);
        size_t cut; // bytes removed from the end
        // Every row expects "skipped" in the log; warns says whether "sz wrong" must appear as
        // well.
        bool warns;
    } rows[] = {
        {__LINE__, "n_grad 2*w*h + 1", [](vzt::LensModel &m) { m.grad.push_back(1); }, 0, false},
        {__LINE__, "n_reflect 4*w*h + 1", [](vzt::LensModel &m) { m.reflect.resize(4 * 12 + 1); }, 0, false},
        {__LINE__, "size field off by 4", [](vzt::LensModel &m) { m.size = 220 + 4 * 27 + 4; }, 0, true},
        // 32768 x 32768 pixels: 4 * 2^30 wraps a 32-bit size to 220.
        {__LINE__, "wrapping counts",
         [](vzt::LensModel &m) { m.w = m.h = 32768; m.grad.clear(); m.reflect.clear(); m.n_grad = 1u << 30; m.size = 220; },
         0, true},
        {__LINE__, "arrays beyond the file", [](vzt::LensModel &) {}, 4, false},
        {__LINE__, "header cut", [](vzt::LensModel &) {}, 27 * 4 + 1, false},
    };
    for (auto &r : rows) {
        // Each row edits a valid 4 x 3 model, builds its bytes, then trims cut bytes from the end.
        // The size fields still describe the whole file, so only the trimming makes it short.
        vzt::LensModel m = model(4, 3);
        r.edit(m);
        Buf b = vzt::lens_model_bytes(m);
        b.resize(b.size() - r.cut);
        vzt::write_bytes(dir.file("bad.bin"), b);
        log->take();
        EXPECT_EQ(vezor_param_len_load_bin_file(dir.file("bad.bin").c_str()), nullptr) << r.what;
        const std::string text = log->take();
        EXPECT_EQ(text.find("sz wrong") != std::string::npos, r.warns) << r.what << "\n" << text;
        EXPECT_NE(text.find("skipped"), std::string::npos) << r.what;
        EXPECT_EQ(text.find("[ERR]"), std::string::npos) << r.what; // lens loaders never log errors
    }
    log.reset(); // the rest runs without a log
    // A missing file and a null FILE pointer both yield null.
    EXPECT_EQ(vezor_param_len_load_bin_file(dir.file("missing.bin").c_str()), nullptr);
    EXPECT_EQ(vezor_param_len_load_bin_fp(nullptr), nullptr);
}

// Fewer gradients than pixels still loads; the per-pixel plane is refused
// where it is taken, so no reader runs past the array.
TEST(LensBinary, ShortGradientArrayLoadsWithoutPlane)
{
    vzt::TempDir dir;
    vzt::LensModel lm = model(4, 3);
    // The array is cut to 11 gradients for 12 pixels, one short of the one-per-pixel plane.
    lm.grad.resize(11);
    vzt::write_bytes(dir.file("short.bin"), vzt::lens_model_bytes(lm));
    vezor_param_len_bin_t *m = vezor_param_len_load_bin_file(dir.file("short.bin").c_str());
    ASSERT_TRUE(m);
    EXPECT_EQ(+m->n_grad, 11u);
    EXPECT_EQ(vz_param_len_bin_plane(m), nullptr);
    // The reflect array is still found behind the short gradient array, so its first value is -1.
    EXPECT_EQ(vz_param_len_bin_reflect(m)[0], -1.0f);
    vezor_param_len_unload(m);
}

// A type 4 block is read in place from the open parameter file.
TEST(LensBinary, LoadsFromABlockOfAParameterFile)
{
    vzt::TempDir dir;
    vzt::CalibFileBuilder b;
    const vzt::LensModel lm = model(2, 2);
    // The framed lens model is the second block, index 1, between a temperature-coefficient block
    // and a block of unknown type.
    b.block(6, vzt::temp_coef_data({}, {1, 2, 3, 4})).framed(vzt::lens_model_bytes(lm)).block(9, Buf(3, 0));
    b.write(dir.file("p.bin"));
    static vezor_param_file_t pf;
    ASSERT_TRUE(vezor_param_open_file(&pf, dir.file("p.bin").c_str()));
    ASSERT_EQ(+pf.blk[1].type, 4);
    // The loader reads from the current position, starting at the block header. That header is 5
    // bytes more than the model's own size field, as the check below shows.
    ASSERT_EQ(fseek(pf.fp, pf.blk_ofs[1], SEEK_SET), 0);
    vezor_param_len_bin_t *m = vezor_param_len_load_bin_fp(pf.fp);
    ASSERT_TRUE(m);
    // The stream is left just past the block, so a caller can go on to the next block without
    // seeking.
    EXPECT_EQ(ftell(pf.fp), pf.blk_ofs[1] + (long)pf.blk[1].size); // right after the block
    EXPECT_EQ(m->size + 5, pf.blk[1].size);
    EXPECT_EQ(vz_param_len_bin_plane(m)[3], lm.grad[3]);
    vezor_param_len_unload(m);
    vezor_param_close(&pf);
}

// The shared size checks: exact, and no wrap-around in 64 bits.
TEST(ParamCheck, PayloadSizes)
{
    // need = head + count * (extra + w * h * px). With exact set, have must equal need; otherwise
    // need may not exceed have. The third row: 3 * (20 + 4 * 2 * 2) = 108.
    struct Row {
        int line;
        uint64_t have, head, count, w, h, px, extra;
        int exact, ok;
    } rows[] = {
        {__LINE__, 48 + 8 * 320 * 240, 48, 1, 320, 240, 8, 0, 0, 1},  // DRNU table
        {__LINE__, 47 + 8 * 320 * 240, 48, 1, 320, 240, 8, 0, 0, 0},
        {__LINE__, 3 * (20 + 2 * 4 * 2), 0, 3, 4, 2, 2, 20, 0, 1},     // reference records
        {__LINE__, 3 * (20 + 2 * 4 * 2) - 1, 0, 3, 4, 2, 2, 20, 0, 0},
        {__LINE__, 36, 0, 3, 1, 1, 12, 0, 1, 1},                       // temperature samples
        {__LINE__, 37, 0, 3, 1, 1, 12, 0, 1, 0},
        {__LINE__, 0, 0, 127, 0xFFFFFFFF, 0xFFFFFFFF, 8, 0, 0, 0},     // overflows 64 bits
        {__LINE__, UINT64_MAX, 0, 1, 1u << 31, 1u << 31, 3, 0, 0, 1},  // 3 * 2^62
        {__LINE__, UINT64_MAX, 0, 1, 1u << 31, 1u << 31, 4, 0, 0, 0},  // 2^64
    };
    // In the 2^31 rows w * h * px is 3 * 2^62, still below UINT64_MAX, so it fits. With px 4 it is
    // 2^64, which does not fit in 64 bits and must be refused rather than wrap to 0.
    for (auto &r : rows)
        EXPECT_EQ(vz_param_payload_fits(r.have, r.head, r.count, r.w, r.h, r.px, r.extra, r.exact), r.ok)
            << "line " << r.line;
    // 2 * (2^32 - 1)^2 is above 2^64: a 64-bit product would wrap below n.
    EXPECT_TRUE(vz_param_count_le(UINT64_MAX, 2, 0xFFFFFFFF, 0xFFFFFFFF));
    // The first argument is the count to compare: 13 is above 2 * 2 * 3 = 12, so the result is
    // false.
    EXPECT_FALSE(vz_param_count_le(13, 2, 2, 3));
}

} // namespace
