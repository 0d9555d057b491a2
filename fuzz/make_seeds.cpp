// Writes the seed inputs of the device-level harnesses (replay, frame_get,
// calib_fetch, epc_mount) into <corpus>/<harness>/, built with the test
// tree's builders: recordings of EPC, IMX570 and TI devices with embedded
// calibrations, frames with their frame information, calibration packages
// plain and zipped. Run by hand when the formats change:
//   build/release/fuzz/vz_fuzz_seeds fuzz/corpus
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "calib_file_builder.h"
#include "calib_pkg_builder.h"
#include "scene_imx.h"
#include "fuzz_rec.h"

namespace {

using vzt::Buf;

// Fills n bytes with little-endian 16-bit xorshift32 values masked by 'mask'. The multiply by an
// odd constant keeps the state nonzero for every seed except UINT32_MAX, since xorshift stays at
// zero forever. When n is odd, its last byte is not written.
Buf pattern(size_t n, uint32_t seed, uint16_t mask)
{
    Buf b(n);
    uint32_t x = 2654435761u * (seed + 1);
    for (size_t i = 0; i + 1 < n; i += 2) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const uint16_t v = (uint16_t)(x & mask);
        b[i] = (uint8_t)v;
        b[i + 1] = (uint8_t)(v >> 8);
    }
    return b;
}

Buf epc_calib(uint32_t w, uint32_t h)
{
    // An EPC calibration at 12 MHz with a block 3 (DRNU table) and a block 6 (temperature
    // coefficients).
    vzt::DrnuDesc d;
    d.w = w;
    d.h = h;
    d.freq = 12000000;
    std::vector<float> table(2 * (size_t)w * h);
    // The table has 2 * w * h floats: the first w * h are 1.0 and the rest cycle 0..4 by index (16
    // x 8 gives 128 ones, then 0,1,2,3,4,0,...).
    for (size_t i = 0; i < table.size(); i++)
        table[i] = i < (size_t)w * h ? 1.0f : (float)(i % 5);
    vzt::CalibFileBuilder b;
    b.block(3, vzt::drnu_table_data(d, true, 1000, 0, table));
    vzt::TempDesc td;
    td.freq = 12000000;
    b.block(6, vzt::temp_coef_data(td, {5.0f, 5.0f, 1.0f, 1.0f, 0.5f, 0.0f}));
    return b.build();
}

// IMX570 tables of w x h at each frequency (scale 1, offset 0), with the
// lens of the header.
Buf imx_calib(const std::vector<uint32_t> &freqs, uint32_t w, uint32_t h)
{
    vzt::CalibFileBuilder b;
    b.img_w = w, b.img_h = h;
    // The principal point is the image centre (32 x 64 gives cx 16, cy 32).
    b.cx = w / 2.0, b.cy = h / 2.0, b.fx = 50, b.fy = 50;
    std::vector<float> t(2 * (size_t)w * h, 0.0f);
    // The first half of the table is 1.0 and the second stays 0. w * h is computed in uint32_t
    // before the cast.
    std::fill(t.begin(), t.begin() + (ptrdiff_t)(w * h), 1.0f);
    for (uint32_t f : freqs)
        b.block(3, vzt::drnu_table_data(vzt::synth::imx_drnu_desc(f, w, h, 350, 360, 30), true,
                                        1000, 0, t));
    return b.build();
}

// The recorded calibration as a capture writes it: its name, then its bytes.
void embed(vzf::Rec &r, const Buf &calib)
{
    // The name property is pushed before the data property, both at the end of the device stream.
    r.device.push_back(vzf::prop_str("VZ_FILENAME_CALIB", "/cam/vezor_param_1.bin"));
    r.device.push_back(vzf::prop_gen("VZ_FILEDATA_CALIB", calib.data(), calib.size()));
}

bool save(const std::string &path, const Buf &b)
{
    // Fails with a message on a failed open, a short write or a failed close; the file may then be
    // left partial.
    FILE *f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(b.data(), 1, b.size(), f) == b.size();
    if (f && std::fclose(f) != 0)
        ok = false;
    if (!ok)
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return ok;
}

bool replay_seeds(const std::string &dir)
{
    struct Dev {
        const char *name, *product;
        uint16_t fmt;
        uint32_t w, h, size, f0, f1;
        int calib; // 0 none, 1 EPC, 2 IMX570
    };
    // Frame sizes are bytes per frame: 16 * 8 * 8 = 1024 for the first, and 12288 = 32 * 64 * 6
    // for IMX570. f1 is 0 where only one frequency is recorded.
    const Dev devs[] = {
        {"epc_calib.oni", "VZ-M1-SEED", 2, 16, 8, 16 * 8 * 8, 12000000, 0, 1},
        {"epc_binned.oni", "VZ-M5-SEED", 2, 16, 4, 16 * 4 * 8, 24000000, 0, 0},
        {"imx570_calib.oni", "VZ-Q570V4-SEED", 17, 32, 64, 12288, 120000000, 40000000, 2},
        {"ti.oni", "VZ-K0-SEED", 2, 8, 8, 8 * 8 * 8, 12000000, 0, 0},
    };
    bool ok = true;
    for (const Dev &d : devs) {
        vzf::Rec r = vzf::rec_basic(d.product, d.fmt, d.w, d.h, d.size, d.f0, d.f1);
        if (d.calib == 1)
            embed(r, epc_calib(d.w, d.h));
        if (d.calib == 2) {
            // The frame is the ROI (binning mode 4): the small table covers it.
            embed(r, imx_calib({d.f0, d.f1}, d.w, d.h));
            // ROI ends are inclusive, so a 32 x 64 frame gives erow 63 and ecol 31.
            vezor_param_roi_t roi;
            std::memset(&roi, 0, sizeof roi);
            roi.erow = (uint16_t)(d.h - 1);
            roi.ecol = (uint16_t)(d.w - 1);
            roi.binning = 4;
            r.between.push_back({1, vzf::prop_gen("VZ_FRAME_ROI_INFO", &roi, sizeof roi)});
        }
        // Three frames per recording, with seeds 0, 1 and 2 so the frames differ, each holding
        // 12-bit values.
        for (uint32_t i = 0; i < 3; i++)
            r.frames.push_back(pattern(d.size, i, 0x0FFF));
        // Putting ok last lets every recording be attempted after an earlier failure.
        ok = vzf::write_rec(dir + "/" + d.name, r) && ok;
    }
    return ok;
}

bool frame_get_seeds(const std::string &dir)
{
    struct Seed {
        const char *name;
        // dev is both the first input byte and the pattern seed, so frames differ between device
        // picks.
        uint8_t dev; // the harness's device pick
        uint16_t fmt;
        uint32_t w, h, size;
    };
    const Seed seeds[] = {
        {"epc_roi.bin", 0, 2, 16, 8, 16 * 8 * 8},       {"epc_pairs.bin", 0, 1, 16, 8, 16 * 8 * 4},
        {"epc_binned.bin", 1, 2, 16, 4, 16 * 4 * 8},    {"imx570_pair.bin", 2, 17, 32, 64, 12288},
        {"imx570_qi.bin", 2, 13, 16, 16, 16 * 16 * 4},  {"ti.bin", 3, 2, 8, 8, 8 * 8 * 8},
    };
    bool ok = true;
    for (const Seed &s : seeds) {
        vezor_frame_info_t fi;
        std::memset(&fi, 0, sizeof fi);
        fi.frame_size = s.size;
        fi.frame_format = s.fmt;
        fi.width = s.w;
        fi.height = s.h;
        fi.temp0 = 312;
        fi.temp1 = 305;
        // The device pick, the frame information, the raw frame.
        const Buf raw = pattern(s.size, s.dev, 0x0FFF);
        // The layout is 1 byte for the device pick, then the raw bytes of fi, then the frame (1 +
        // sizeof fi + 1024 for epc_roi.bin).
        Buf b(1 + sizeof fi + raw.size());
        b[0] = s.dev;
        std::memcpy(&b[1], &fi, sizeof fi);
        std::copy(raw.begin(), raw.end(), b.begin() + 1 + (long)sizeof fi);
        ok = save(dir + "/" + s.name, b) && ok;
    }
    return ok;
}

// The harness's camera: its parameter file is vezor_param_305419896.bin.
bool calib_fetch_seeds(const std::string &dir, const std::string &scratch)
{
    // A 4 x 2 EPC calibration, also zipped under the camera's file name using the scratch folder.
    const Buf param = epc_calib(4, 2);
    const Buf zip = vzt::py_zip(param, "vezor_param_305419896.bin", scratch);
    bool ok = true;
    for (int flag = 0; flag < 2; flag++) {
        const Buf pkg = vzt::calib_package(flag ? zip : param, (uint8_t)flag);
        // data is the 18-byte header plus the payload. A package shorter than that ends the whole
        // seed group with false.
        const size_t data = 18 + (flag ? zip.size() : param.size());
        if (pkg.size() < data) {
            std::fprintf(stderr, "make_seeds: a calibration package shorter than its data\n");
            return false;
        }
        // Laid out in one buffer of its final size: sizes made to agree, the
        // device's answer (the header), then the package (padding left to
        // the harness).
        Buf in(1 + 18 + 2 + data);
        // Byte 0 is 1, bytes 1..18 are the package header, bytes 19..20 are 230 and 0, and the
        // package starts at byte 21.
        in[0] = 1;
        std::copy_n(pkg.begin(), 18, in.begin() + 1);
        in[19] = 230;
        in[20] = 0;
        std::copy_n(pkg.begin(), data, in.begin() + 21);
        ok = save(dir + (flag ? "/zipped.bin" : "/plain.bin"), in) && ok;
    }
    return ok;
}

bool epc_mount_seeds(const std::string &dir)
{
    // Little-endian writers shared by the record lambdas below.
    auto u16 = [](Buf &b, uint16_t v) {
        b.push_back((uint8_t)v);
        b.push_back((uint8_t)(v >> 8));
    };
    auto u32 = [&](Buf &b, uint32_t v) {
        u16(b, (uint16_t)v);
        u16(b, (uint16_t)(v >> 16));
    };
    // Each record is 10 bytes: this one is tag 0, then start and end row, start and end column,
    // and the binning byte.
    auto roi = [&](Buf &b, uint16_t sr, uint16_t er, uint16_t sc, uint16_t ec, uint8_t bin) {
        b.push_back(0);
        u16(b, sr);
        u16(b, er);
        u16(b, sc);
        u16(b, ec);
        b.push_back(bin);
    };
    // Tag 1, 0x80, the pick, then seven zeros.
    auto freq = [&](Buf &b, int pick) {
        b.push_back(1);
        b.push_back(0x80);
        b.push_back((uint8_t)pick);
        b.insert(b.end(), 7, 0);
    };
    // Tag 2, 350, 360, 12345 as 32 bits, then one zero.
    auto decode = [&](Buf &b) {
        b.push_back(2);
        u16(b, 350);
        u16(b, 360);
        u32(b, 12345);
        b.insert(b.end(), 1, 0);
    };
    bool ok = true;
    for (uint8_t model = 0; model < 3; model++) {
        // Each model file starts with the model byte, 0 and 12000000. It then changes the ROI (240
        // x 160, then 240 x 320 binned 1), the frequency and the ROI again (binning 4), with a
        // decode record after each change.
        Buf b = {model, 0};
        u32(b, 12000000);
        decode(b);
        roi(b, 0, 239, 0, 159, 0);
        decode(b);
        roi(b, 0, 239, 0, 319, 1);
        decode(b);
        freq(b, 1);
        decode(b);
        roi(b, 0, 239, 0, 319, 4);
        decode(b);
        ok = save(dir + "/model" + std::to_string(model) + ".bin", b) && ok;
    }
    // Differs from the model files in its second byte (1) and uses frequency pick 0 instead of an
    // ROI.
    Buf small = {0, 1};
    u32(small, 12000000);
    decode(small);
    freq(small, 0);
    decode(small);
    ok = save(dir + "/small_table.bin", small) && ok;
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    // Exactly one argument is required; anything else exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    // mkdir errors are ignored, so existing folders are reused, and a real failure surfaces later
    // as a save failure.
    for (const char *h : {"replay", "frame_get", "calib_fetch", "epc_mount"})
        mkdir((root + "/" + h).c_str(), 0777);
    char tmpl[] = "/tmp/vz_fuzz_seeds.XXXXXX";
    // The scratch folder serves only the zipped calibration. The && chain stops at the first seed
    // group that fails.
    const char *scratch = mkdtemp(tmpl);
    const bool ok = scratch && replay_seeds(root + "/replay") &&
                    frame_get_seeds(root + "/frame_get") &&
                    calib_fetch_seeds(root + "/calib_fetch", scratch) &&
                    epc_mount_seeds(root + "/epc_mount");
    // The scratch folder is removed through the shell, whether or not the seeds were written.
    if (scratch)
        std::system(("rm -rf " + std::string(scratch)).c_str());
    // Exits 0 only when every group above returned true.
    return ok ? 0 : 1;
}
