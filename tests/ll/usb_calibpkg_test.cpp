// The calibration package through the public calls, real libusb and the
// emulated camera: a parameter file packed (plain and zipped) into whole
// 153600-byte frames padded with 0x01; packages fetched from the camera's
// data-upload mode into the path prefix, with stray frames and implausible
// sizes; a round trip pack, download into the emulated flash, fetch back.
// Packages the camera holds are built here by hand (zipped ones by Python's
// zipfile), never by the library. Python runs without the test's preloads
// (umockdev, and the sanitizer's runtime in sanitizer builds).
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include <cstring>
#include <fstream>
#include <functional>

#include "calib_file_builder.h"
#include "calib_pkg_builder.h"
#include "core/vz_bin.h"
#include "core/vz_priv.h"
#include "emucam_fixture.h"
#include "usb_timing.h"
#include "vezor.h"
#include "vzt_fake_drv.h"

namespace {

using vzt::Buf;

using vzt::no_sleep;

using vzt::read_bytes;
using vzt::py_zip;

using emucam::rd32;

// The names in a folder, sorted ("." and ".." left out).
std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A parameter file of exactly 'size' bytes (>= 1207) that verifies: the
// header and one block of an otherwise unused type filling the rest.
Buf param_file(size_t size, uint8_t seed)
{
    vzt::CalibFileBuilder b;
    Buf data(size - 1202 - 5);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7 + seed);
    b.block(2, data);
    Buf out = b.build();
    EXPECT_EQ(out.size(), size);
    return out;
}

// A package as the device keeps it.
Buf package(const Buf &data, uint8_t flag, uint32_t ts = 1700000001, uint32_t id = 5)
{
    return vzt::calib_package(data, flag, ts, id);
}

// The device is started on file traces with the path prefix in a temporary
// folder and a working folder of its own (the packager writes in the current
// folder); data transfer does not sleep. The working folder is left for the
// old one before the temporary directory goes.
class UsbCalibPkg : public vzt::UsbDevTest {
protected:
    UsbCalibPkg() : UsbDevTest(LOG_LEVEL_TRACE, "prefix/") {}
    void SetUp() override
    {
        vz_bin_set_sleep_for_test(no_sleep);
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        work_ = dir_.path() + "/work";
        ASSERT_EQ(system(("mkdir -p '" + work_ + "'").c_str()), 0);
        ASSERT_EQ(chdir(work_.c_str()), 0);
        vzt::UsbDevTest::SetUp();
        char name[256];
        ASSERT_NE(vz_priv_get_param_absolute_name(&dev_, name, sizeof name), nullptr);
        param_path_ = name;
    }
    void setup_camera(emucam::Camera &c) override
    {
        const uint16_t ver[4] = {1, 140, 0, 0}; // hw, sw: above 132
        c.set_param(PARAM_INFO_VERSION, ver, 8);
        const uint16_t chip[3] = {1, 42, 7}; // part, chip id, wafer id
        c.set_param(PARAM_INFO_SENSOR, chip, 6);
        // A frame at a time, as a camera paces them: frames ready beyond
        // a request go to the frame callback, not to the next request.
        c.set_fps(20);
    }
    void TearDown() override
    {
        vzt::UsbDevTest::TearDown();
        vz_bin_set_sleep_for_test(nullptr);
        EXPECT_EQ(chdir(cwd_), 0);
    }
    uint8_t dev_mode()
    {
        return cam([](emucam::Camera &c) {
            uint8_t len, v[18];
            return c.param(emucam::kParamDevMode, &len, v) ? v[0] : (uint8_t)0xEE;
        });
    }

    std::string work_, param_path_;
    char cwd_[4096];
};

// 1500 bytes: 18 + 1500 + 152082 bytes of 0x01; zipped: Python's zipfile
// finds the file under its base name. A file that does not verify is not
// packaged. A tmp.zip of the caller's in the working folder stays as it
// was, whatever the packing did, and the archive the packing made is gone.
TEST_F(UsbCalibPkg, PackBuildsWholeFramesPlainAndZipped)
{
    const Buf src = param_file(1500, 1);
    const std::string srcpath = dir_.file("my_param.bin");
    vzt::write_bytes(srcpath, src);
    const std::string pkgname = "kxr_ex_encode_rel_W007_C042.bin";

    ASSERT_TRUE(vezor_calib_bin_data_pk_and_download_ex(&dev_, 0, 0, srcpath.c_str()));
    Buf pkg = read_bytes(pkgname);
    ASSERT_EQ(pkg.size(), 153600u);
    EXPECT_EQ(pkg[0], 1);
    EXPECT_EQ(pkg[1], 0);
    EXPECT_EQ(rd32(&pkg[2]), 42u * 65536u + 7u);
    EXPECT_EQ(rd32(&pkg[6]), 1700000001u); // the file's package time stamp
    EXPECT_EQ(rd32(&pkg[10]), 153600u);
    EXPECT_EQ(rd32(&pkg[14]), 1500u);
    EXPECT_TRUE(std::equal(src.begin(), src.end(), pkg.begin() + 18));
    EXPECT_EQ((size_t)std::count(pkg.begin() + 1518, pkg.end(), 0x01), 152082u);

    const Buf mine = {'m', 'i', 'n', 'e'};
    vzt::write_bytes("tmp.zip", mine);
    ASSERT_TRUE(vezor_calib_bin_data_pk_and_download_ex(&dev_, 1, 0, srcpath.c_str()));
    EXPECT_EQ(read_bytes("tmp.zip"), mine);
    EXPECT_EQ(files_in(work_), (std::vector<std::string>{pkgname, "tmp.zip"}));
    pkg = read_bytes(pkgname);
    ASSERT_EQ(pkg.size(), 153600u);
    EXPECT_EQ(pkg[1], 1);
    const uint32_t dsize = rd32(&pkg[14]);
    ASSERT_GT(dsize, 0u);
    ASSERT_LT(dsize, 153600u - 18u);
    EXPECT_EQ((size_t)std::count(pkg.begin() + 18 + dsize, pkg.end(), 0x01), 153600u - 18 - dsize);
    vzt::write_bytes(dir_.file("data.zip"), Buf(pkg.begin() + 18, pkg.begin() + 18 + dsize));
    const std::string cmd = "env -u LD_PRELOAD /usr/bin/python3 -c \"import sys, zipfile\n"
                            "z = zipfile.ZipFile(sys.argv[1])\n"
                            "assert z.namelist() == ['my_param.bin'], z.namelist()\n"
                            "assert z.read('my_param.bin') == open(sys.argv[2], 'rb').read()\" '" +
                            dir_.file("data.zip") + "' '" + srcpath + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);

    Buf bad = src;
    bad[600] ^= 1; // header checksum no longer matches
    vzt::write_bytes(srcpath, bad);
    unlink(pkgname.c_str());
    vzt::write_bytes("tmp.zip", {'k', 'e', 'e', 'p'});
    EXPECT_FALSE(vezor_calib_bin_data_pk_and_download_ex(&dev_, 1, 0, srcpath.c_str()));
    EXPECT_NE(access(pkgname.c_str(), F_OK), 0);
    EXPECT_EQ(read_bytes("tmp.zip"), Buf({'k', 'e', 'e', 'p'}));
    EXPECT_EQ(files_in(work_), std::vector<std::string>{"tmp.zip"});
    EXPECT_FALSE(vezor_calib_bin_data_pk_and_download_ex(&dev_, 0, 0, dir_.file("none").c_str()));
}

// A zip archive whose entry fails its CRC-32: the stored CRC changed in the
// local header and in the central directory alike (zip's published layout:
// offset 14 of "PK\3\4", offset 16 of "PK\1\2").
Buf with_bad_crc(Buf zip)
{
    const uint8_t local[4] = {'P', 'K', 3, 4}, central[4] = {'P', 'K', 1, 2};
    auto at = [&](const uint8_t sig[4]) {
        return std::search(zip.begin(), zip.end(), sig, sig + 4) - zip.begin();
    };
    const ptrdiff_t l = at(local), c = at(central);
    EXPECT_EQ(l, 0);
    EXPECT_LT(c, (ptrdiff_t)zip.size());
    zip[(size_t)l + 14] ^= 0x5A;
    zip[(size_t)c + 16] ^= 0x5A;
    return zip;
}

// Packages the camera streams in data-upload mode, and what becomes of
// them in the path prefix. A fetch that fails leaves a local file as it was,
// and no fetch leaves a temporary file of its own there.
TEST_F(UsbCalibPkg, FetchFromDataUploadMode)
{
    const Buf small = param_file(20000, 2), big = param_file(200000, 3);
    const std::string base = param_path_.substr(param_path_.rfind('/') + 1);
    const Buf zipped = py_zip(big, base, dir_.path());
    const Buf zipped_bad = py_zip(Buf(5000, 0x33), base, dir_.path());
    const Buf old = param_file(1300, 9);
    const struct {
        int line;
        const char *label;
        Buf pkg;
        std::function<void(emucam::Camera &)> setup;
        bool ok;
        const Buf *expect;
        bool started; // capture started (frames asked for)
    } rows[] = {
        {__LINE__, "one frame, plain", package(small, 0), [](emucam::Camera &) {}, true, &small, true},
        {__LINE__, "two frames, plain", package(big, 0), [](emucam::Camera &) {}, true, &big, true},
        {__LINE__, "zipped by another tool", package(zipped, 1), [](emucam::Camera &) {}, true, &big,
         true},
        {__LINE__, "one stray frame before the package is passed over", package(big, 0),
         [](emucam::Camera &c) { c.stray_frames_before({0}); }, true, &big, true},
        {__LINE__, "two stray frames stop the fetch", package(big, 0),
         [](emucam::Camera &c) { c.stray_frames_before({0, 0}); }, false, &old, true},
        {__LINE__, "a stray frame between package frames stops it", package(big, 0),
         [](emucam::Camera &c) { c.stray_frames_before({1}); }, false, &old, true},
        {__LINE__, "fsize 10485761 refused before any frame", package(small, 0),
         [](emucam::Camera &c) {
             vzt::LE h;
             h.u8(1).u8(0).u32(5).u32(1700000001).u32(10485761).u32(20000);
             c.set_calib_info(h.b);
         },
         false, &old, false},
        {__LINE__, "no valid package", package(small, 0),
         [](emucam::Camera &c) { c.flash(3).valid = false; }, false, &old, false},
        {__LINE__, "time stamp 0", package(small, 0, 0), [](emucam::Camera &) {}, false, &old, false},
        {__LINE__, "package data that does not verify", package(Buf(5000, 0x33), 0),
         [](emucam::Camera &) {}, false, &old, true},
        {__LINE__, "zipped file that does not verify", package(zipped_bad, 1),
         [](emucam::Camera &) {}, false, &old, true},
        {__LINE__, "zipped file failing its CRC", package(with_bad_crc(zipped), 1),
         [](emucam::Camera &) {}, false, &old, true},
        {__LINE__, "archive without the parameter file", package(py_zip(big, "other.bin", dir_.path()), 1),
         [](emucam::Camera &) {}, false, &old, true},
    };
    for (const auto &r : rows) {
        vzt::write_bytes(param_path_, old);
        hold_package(r.pkg);
        cam([&](emucam::Camera &c) {
            c.set_calib_info({});
            c.stray_frames_before({});
            r.setup(c);
        });
        vezor_cap_cfg_t cfg = {};
        cfg.cache_frames_cnt = 7;
        ASSERT_TRUE(vezor_cap_config_set(&dev_, &cfg));
        const unsigned starts = cam([](emucam::Camera &c) { return c.starts(); });

        EXPECT_EQ(vezor_param_load_from_dev(&dev_), r.ok) << r.label << ", line " << r.line;
        EXPECT_TRUE(read_bytes(param_path_) == *r.expect) << r.label << ", line " << r.line;
        EXPECT_EQ(cam([](emucam::Camera &c) { return c.starts(); }) > starts, r.started)
            << r.label << ", line " << r.line;
        EXPECT_EQ(dev_mode(), DEV_MODE_NORMAL) << r.label << ", line " << r.line;
        EXPECT_FALSE(vezor_cap_is_ongoing(&dev_)) << r.label << ", line " << r.line;
        vezor_cap_config_get(&dev_, &cfg);
        EXPECT_EQ(cfg.cache_frames_cnt, 7u) << "configuration restored, line " << r.line;
        std::vector<std::string> left = files_in(prefix_);
        left.erase(std::remove(left.begin(), left.end(), base), left.end());
        if (!r.ok) // the fetched package stays for a look after a failure
            left.erase(std::remove(left.begin(), left.end(), "calibration.bin"), left.end());
        EXPECT_TRUE(left.empty()) << r.label << ", line " << r.line << ": " << left.front();
    }
    EXPECT_FALSE(vezor_param_load_from_dev(nullptr));
}

// A camera that sends the package as fast as the link takes it: every frame
// of packages up to the size limit's 68 frames reaches the file.
TEST_F(UsbCalibPkg, FetchKeepsEveryFrameOfACameraThatSendsUnpaced)
{
    cam([](emucam::Camera &c) { c.set_fps(0); });
    for (uint32_t frames : {2u, 8u, 30u, 60u, 68u}) {
        const Buf file = param_file(frames * 153600u - 18u - 777u, (uint8_t)frames);
        hold_package(package(file, 0));
        unlink(param_path_.c_str());
        EXPECT_TRUE(vezor_param_load_from_dev(&dev_)) << frames << " frames";
        EXPECT_TRUE(read_bytes(param_path_) == file) << frames << " frames";
    }
}

// Pack, download into the emulated flash (type 3, any version), reset, and
// fetch back into the path prefix: the same file.
TEST_F(UsbCalibPkg, RoundTripPackDownloadFetch)
{
    const Buf src = param_file(160000, 4);
    const std::string base = param_path_.substr(param_path_.rfind('/') + 1);
    const std::string srcpath = dir_.file(base); // the entry name the fetch expects
    vzt::write_bytes(srcpath, src);
    for (uint8_t zip = 0; zip < 2; zip++) {
        hold_package(Buf(10, 0)); // something older
        cam([](emucam::Camera &c) { c.flash(3).version = 65531; });
        ASSERT_TRUE(vezor_calib_bin_data_pk_and_download_ex(&dev_, zip, 1, srcpath.c_str()))
            << "zip " << (int)zip;
        vezor_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_TRACE, LOG_LEVEL_NONE); // silenced by the write
        const emucam::Flash fl = cam([](emucam::Camera &c) { return c.flash(3); });
        EXPECT_EQ(fl.bytes.size(), zip ? 153600u : 2u * 153600u); // the zip fits in one frame
        EXPECT_EQ(fl.bytes[1], zip);
        EXPECT_NE(access("kxr_ex_encode_rel_W007_C042.bin", F_OK), 0) << "removed after download";

        unlink(param_path_.c_str());
        EXPECT_TRUE(vezor_param_load_from_dev(&dev_)) << "zip " << (int)zip;
        EXPECT_TRUE(read_bytes(param_path_) == src) << "zip " << (int)zip;
    }
}

} // namespace
