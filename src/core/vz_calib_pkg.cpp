// Building a calibration package from a parameter file (optionally zipped,
// padded with 0x01 to whole frames) and writing it into the device.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calib/vz_param.h"
#include "calib/vz_zip.h"
#include "vz_bin.h"
#include "vz_pkg.h"
#include "vz_dev_priv.h"
#include "base/vz_log.h"
#include "core/vz_priv.h"
#include "base/vz_util.h"

namespace {

// Each read and write below moves at most this many bytes at a time, through buffers held on the
// stack.
constexpr size_t k_chunk = 4096;
constexpr uint16_t k_pkg_version = 65531; // -5 as a 16-bit value
constexpr uint32_t k_pkg_address = 270090256;
constexpr int k_name_room = 256;

// Returns -1 when stat fails or the path is no regular file, so callers test for a negative size;
// an empty regular file gives 0.
int64_t _file_size(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        VZ_LOGE("[%s]%s open failed\n", path);
        return -1;
    }
    return (int64_t)st.st_size;
}

// The parameter file into VZ_PKG_TMP_ZIP, under its base name.
bool _file_zip(const char *param_file, bool *created)
{
    // The archive entry takes only the part after the last '/', or the whole name when there is no
    // slash.
    const char *slash = std::strrchr(param_file, '/');
    const char *base = slash ? slash + 1 : param_file;
    FILE *in = std::fopen(param_file, "rb");
    if (!in) {
        VZ_LOGE("[%s]%s open Error\n", param_file);
        return false;
    }
    // *created turns true as soon as the archive exists, even if a later step fails, so the caller
    // knows to remove a partial VZ_PKG_TMP_ZIP.
    zip_archive_t *z = zip_archive_open(VZ_PKG_TMP_ZIP, 6, 'w');
    *created = z != nullptr;
    bool ok = z && zip_entry_begin(z, base) == 0;
    VZ_LOGI("[%s]zip(%s,%s)\n", param_file, VZ_PKG_TMP_ZIP);
    uint8_t buf[k_chunk];
    // A short read ends the loop, and only ferror turns it into a failure. A file whose size is a
    // whole multiple of the chunk ends with a read of 0 bytes, which adds nothing.
    while (ok) {
        const size_t n = std::fread(buf, 1, sizeof buf, in);
        if (n > 0 && zip_entry_put(z, buf, (uint32_t)n) != 0)
            ok = false;
        if (n < sizeof buf) {
            if (std::ferror(in)) {
                VZ_LOGE("[%s]expect readlen %d,but:%d\n", (int)sizeof buf, (int)n);
                ok = false;
            }
            break;
        }
    }
    // The entry is ended and the archive closed even after a failure, so the archive never stays
    // open; either step failing marks the zip as not written.
    if (z && zip_entry_end(z) != 0)
        ok = false;
    if (z && vz_zip_archive_close_checked(z) != 0)
        ok = false;
    std::fclose(in);
    VZ_LOGI("[%s]End\n");
    if (!ok)
        VZ_LOGE("[%s]%s could not be written\n", VZ_PKG_TMP_ZIP);
    return ok;
}

// Copies 'n' bytes of 'src' to 'dst'.
bool copy_bytes(FILE *src, FILE *dst, uint64_t n)
{
    uint8_t buf[k_chunk];
    // Exactly n bytes are moved. A source shorter than n fails, for example a file that shrank
    // after it was measured.
    while (n > 0) {
        const size_t want = n < sizeof buf ? (size_t)n : sizeof buf;
        const size_t got = std::fread(buf, 1, want, src);
        if (got != want) {
            VZ_LOGE("[%s]1expect read:%d ,but:%d\n", (int)want, (int)got);
            return false;
        }
        if (std::fwrite(buf, 1, want, dst) != want) {
            VZ_LOGE("[%s]write failed\n");
            return false;
        }
        n -= want;
    }
    return true;
}

bool write_package(const char *package_file, const vz_pkg_hdr_t *h, const char *src_name,
                   uint64_t pad)
{
    FILE *out = std::fopen(package_file, "wb");
    if (!out) {
        VZ_LOGE("[%s]Error open %s\n", package_file);
        return false;
    }
    uint8_t hb[VZ_PKG_HDR_SIZE];
    vz_pkg_hdr_put(h, hb);
    FILE *src = nullptr;
    // Each step runs only if every earlier one succeeded. src stays null when the header write
    // fails, which is why its close is guarded.
    bool ok = std::fwrite(hb, 1, sizeof hb, out) == sizeof hb;
    if (ok && !(src = std::fopen(src_name, "rb"))) {
        VZ_LOGE("[%s]open :%s failed \n", src_name);
        ok = false;
    }
    ok = ok && copy_bytes(src, out, h->dsize);
    uint8_t ones[k_chunk];
    std::memset(ones, 0x01, sizeof ones);
    // The padding goes out in chunks. For example, a pad of 6000 writes 4096 bytes and then 1904.
    for (uint64_t left = pad; ok && left > 0;) {
        const size_t n = left < sizeof ones ? (size_t)left : sizeof ones;
        ok = std::fwrite(ones, 1, n, out) == n;
        left -= n;
    }
    if (src)
        std::fclose(src);
    if (std::fclose(out) != 0)
        ok = false;
    // Any failure removes the partial package, so no short package is left behind.
    if (!ok) {
        VZ_LOGE("[%s]%s could not be written\n", package_file);
        std::remove(package_file);
    }
    return ok;
}

bool _vezor_param_encode_construct(const char *param_file, const char *package_file, uint32_t id,
                                   uint8_t zip)
{
    const int64_t size = _file_size(param_file);
    VZ_LOGI("[%s]%s,file size:%d\n", param_file, (int)size);
    if (size < 0)
        return false;
    // Only a parameter file that verifies goes into a package.
    vezor_param_file_t *pf = static_cast<vezor_param_file_t *>(vz_xmalloc(sizeof *pf, __func__, -3));
    // The time stamp is read from the parameter file's header before the close, and it becomes the
    // package's ts.
    const bool verified = vezor_param_open_file(pf, param_file);
    const uint32_t ts = pf->hdr.pkg_ts;
    vezor_param_close(pf);
    free(pf);
    if (!verified) {
        VZ_LOGE("[%s]%s is no valid parameter file\n", param_file);
        return false;
    }
    VZ_LOGI("[%s]calib size:%d\n", (int)size);
    // valid is 1 and flag is 0 for an unzipped package. The sizes are filled in once the data and
    // its padding are known.
    vz_pkg_hdr_t h = {1, 0, id, ts, 0, 0};
    VZ_LOGI("[%s]Final ts:%d\n", (int)ts);
    uint64_t dsize = (uint64_t)size;
    const char *src = param_file;
    bool made_zip = false;
    if (zip) {
        const bool zipped = _file_zip(param_file, &made_zip);
        const int64_t zsize = zipped ? _file_size(VZ_PKG_TMP_ZIP) : -1;
        // An archive that is missing or empty counts as a failure.
        if (zsize <= 0) {
            if (made_zip)
                std::remove(VZ_PKG_TMP_ZIP);
            return false;
        }
        h.flag = 1;
        dsize = (uint64_t)zsize;
        src = VZ_PKG_TMP_ZIP;
    }
    uint64_t fsize = dsize + VZ_PKG_HDR_SIZE;
    uint64_t pad = 0;
    // The package is padded up to whole frames. For example, if the frame size were 1000 and data
    // plus header came to 2300, pad would be 700 and fsize 3000.
    if (fsize % VZ_PKG_FRAME_SIZE) {
        pad = VZ_PKG_FRAME_SIZE - fsize % VZ_PKG_FRAME_SIZE;
        fsize += pad;
        VZ_LOGI("[%s]%d,%d,%d\n", (int)VZ_PKG_FRAME_SIZE, (int)fsize, (int)pad);
    }
    // The header holds 32-bit sizes. dsize is below fsize, so it fits too once this check passes.
    bool ok = fsize <= 0xFFFFFFFFull;
    if (!ok)
        VZ_LOGE("[%s]package of %llu bytes is too large\n", (unsigned long long)fsize);
    h.dsize = (uint32_t)dsize;
    h.fsize = (uint32_t)fsize;
    ok = ok && write_package(package_file, &h, src, pad);
    if (made_zip)
        std::remove(VZ_PKG_TMP_ZIP);
    return ok;
}

} // namespace

extern "C" bool vezor_calib_bin_data_pk_and_download_ex(vezor_dev_t *dev, uint8_t zip,
                                                        uint8_t download, const char *param_file)
{
    vz_dev_api_scope in(dev, __func__); // the parameter file name reads the handle
    if (!in.entered())
        return false;
    vezor_param_item_t it;
    std::memset(&it, 0, sizeof it);
    it.param_id = PARAM_INFO_SENSOR;
    if (!vezor_param_batch_get(dev, &it, 1)) {
        VZ_LOGE("[%s]Get chip info failed\n");
        return false;
    }
    const uint32_t chip_id = it.param_val.chip_info.chip_id;
    const uint32_t wafer_id = it.param_val.chip_info.wafer_id;
    // chip_id fills the upper 16 bits and wafer_id the lower ones. For example, chip 3 and wafer 7
    // give 196615.
    const uint32_t id = chip_id * 65536u + wafer_id;
    VZ_LOGI("[%s]ver:%d\n", (int)id);
    VZ_LOGI("[%s]wafer_id:%d,chip_id:%d\n", (int)wafer_id, (int)chip_id);
    char name[k_name_room];
    // The package name has no directory, so it lands in the working directory. For example, wafer
    // 7 and chip 3 give kxr_ex_encode_rel_W007_C003.bin.
    std::snprintf(name, sizeof name, "kxr_ex_encode_rel_W%03i_C%03i.bin", (int)wafer_id,
                  (int)chip_id);
    char own[k_name_room];
    const char *src = param_file;
    if (src) {
        VZ_LOGI("[%s]download calib file from Specified file.\n");
    } else {
        VZ_LOGI("[%s]download calib file from calibration.\n");
        // With no file given, the device's own parameter file is packed; its name lives in 'own'.
        src = vz_priv_get_param_absolute_name(dev, own, sizeof own);
        if (!src)
            return false;
    }
    if (!_vezor_param_encode_construct(src, name, id, zip)) {
        VZ_LOGI("[%s]Construct calibration file failed\n");
        return false;
    }
    // Without download, the package file is kept for the caller. Otherwise it is removed after the
    // download, whether the download succeeded or not.
    if (!download)
        return true;
    if (vezor_data_download(dev, name, AL_BIN_TYPE_PACKAGE, k_pkg_version, k_pkg_address) < 1) {
        VZ_LOGI("[%s]Download failed\n");
        std::remove(name);
        return false;
    }
    VZ_LOGI("[%s]Clibration data:%s download ok\n", name);
    VZ_LOGI("[%s]reset device\n");
    // The reset's result is not checked, so a download that succeeded returns true either way.
    vezor_dev_reset(dev, DEV_RST_DEV);
    std::remove(name);
    return true;
}
