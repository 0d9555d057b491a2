// Fetching the calibration package from a device: data-upload mode, the
// package streamed as format-171 frames into "calibration.bin", verified,
// its data (a parameter file or a zip holding one) written into the path
// prefix; the device goes back to normal mode and the caller's capture
// configuration is restored.
#include "vz_pkg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calib/vz_param.h"
#include "calib/vz_zip.h"
#include "vz_cap.h"
#include "vz_dev_priv.h"
#include "base/vz_log.h"
#include "core/vz_priv.h"
#include "base/vz_util.h"

namespace {

constexpr uint16_t k_min_sw_ver = 133;
constexpr size_t k_copy_chunk = 4096;
constexpr int k_name_room = 256;

int g_extracted = 0; // entries extracted by this process

struct ExtractArg {
    int32_t total;
    const char *expect; // the parameter file the archive must hold
    bool found;
};

int32_t _on_zip_extract_to_folder_entry(const char *path, void *arg)
{
    ExtractArg *a = static_cast<ExtractArg *>(arg);
    g_extracted++;
    VZ_LOGD("[%s]Extracted: %s (%d of %d)\n", path, g_extracted, (int)a->total);
    if (std::strcmp(path, a->expect) == 0)
        a->found = true;
    return 0;
}

bool set_mode(vezor_dev_t *dev, uint8_t mode)
{
    vezor_param_item_t it;
    std::memset(&it, 0, sizeof it);
    it.param_id = PARAM_DEV_MODE;
    it.param_val_len = 1;
    it.param_val.raw[0] = mode;
    return vezor_param_batch_set(dev, &it, 1);
}

bool name_in_prefix(vezor_dev_t *dev, const char *name, char *out)
{
    const int n = std::snprintf(out, k_name_room, "%s%s", dev->expath ? dev->expath : "", name);
    return n > 0 && n < k_name_room;
}

// The package frames into 'f'. Fetching never fails by itself: a short or
// broken package fails the verification afterwards.
void fetch_frames(vezor_dev_t *dev, FILE *f, const char *fname, uint32_t n)
{
    uint8_t *buf = static_cast<uint8_t *>(vz_xcalloc(1, VZ_PKG_FRAME_SIZE, __func__, -3));
    uint32_t written = 0;
    int inv = 0;
    while (written < n) {
        vezor_frame_t fr;
        std::memset(&fr, 0, sizeof fr);
        // Not drained: package frames that arrive while one is written stay
        // ready instead of being dropped as a live view would drop them.
        const int r = vz_cap_get_frames_waiting(dev, 1, buf, VZ_PKG_FRAME_SIZE, &fr, false);
        if (r != 1) {
            VZ_LOGD("[%s]get calib frames failed: ret=%d\n", r);
            break;
        }
        const vezor_frame_info_t &fi = fr.frame_info;
        if (fi.frame_format == VZ_PKG_FRAME_FMT && fi.frame_size != 0) {
            if (std::fwrite(buf, 1, VZ_PKG_FRAME_SIZE, f) != VZ_PKG_FRAME_SIZE) {
                VZ_LOGE("[%s]write calib frames to %s failed\n", fname);
                break;
            }
            written++;
            if (fi.frame_idx >= n - 1)
                break;
            continue;
        }
        inv++;
        VZ_LOGD("[%s]Get non-calib frames: fmt=%d, size=%u, fr_num = %d, inv=%d\n",
                (int)fi.frame_format, fi.frame_size, (int)(n - written), inv);
        // One stray frame before the package is passed over; another one,
        // or any after the package began, ends the fetch.
        if (written > 0 || inv > 1)
            break;
    }
    free(buf);
}

// "calibration.bin" checked against its own header; the header on success.
bool pk_parse(const char *fname, vz_pkg_hdr_t *h)
{
    FILE *f = std::fopen(fname, "rb");
    if (!f) {
        VZ_LOGE("[%s]Open %s failed\n", fname);
        return false;
    }
    struct stat st;
    uint8_t b[VZ_PKG_HDR_SIZE];
    bool ok = fstat(fileno(f), &st) == 0;
    if (!ok || std::fread(b, 1, sizeof b, f) != sizeof b) {
        VZ_LOGE("[%s]Read header of %s falied\n", fname);
        std::fclose(f);
        return false;
    }
    std::fclose(f);
    vz_pkg_hdr_get(h, b);
    VZ_LOGT("[%s]CALIB HDR(compressed): valid=%d, fsize=%d, dsize=%d, ver=%d, ts=%d\n", h->valid,
            (int)h->fsize, (int)h->dsize, (int)h->id, (int)h->ts);
    if (h->valid == 0 || (uint64_t)h->fsize != (uint64_t)st.st_size || h->dsize == 0 ||
        h->ts == 0 || (uint64_t)h->fsize < (uint64_t)h->dsize + VZ_PKG_HDR_SIZE) {
        VZ_LOGE("[%s]%s header verify failed: valid=%d, ts=%u, fsize=%d (expect=%d), dsize=%d)\n",
                fname, h->valid, h->ts, (int)h->fsize, (int)st.st_size, (int)h->dsize);
        return false;
    }
    return true;
}

// dsize bytes after the header into 'to'.
bool copy_data(const char *from, const char *to, uint32_t dsize)
{
    FILE *in = std::fopen(from, "rb");
    FILE *out = in ? std::fopen(to, "wb") : nullptr;
    if (!in || !out || std::fseek(in, VZ_PKG_HDR_SIZE, SEEK_SET) != 0) {
        VZ_LOGE("[%s]Open %s failed\n", in ? to : from);
        if (in)
            std::fclose(in);
        if (out)
            std::fclose(out);
        return false;
    }
    uint8_t *buf = static_cast<uint8_t *>(vz_xmalloc(k_copy_chunk, __func__, -3));
    uint32_t rem = dsize;
    bool ok = true;
    while (ok && rem > 0) {
        const size_t n = rem < k_copy_chunk ? rem : k_copy_chunk;
        if (std::fread(buf, 1, n, in) != n) {
            VZ_LOGE("[%s]read %s failed: rem_size = %d\n", from, (int)rem);
            ok = false;
        } else if (std::fwrite(buf, 1, n, out) != n) {
            VZ_LOGE("[%s]write %s failed: rem_size = %d\n", to, (int)rem);
            ok = false;
        } else {
            rem -= (uint32_t)n;
        }
    }
    free(buf);
    std::fclose(in);
    if (std::fclose(out) != 0 && ok) {
        VZ_LOGE("[%s]write %s failed: rem_size = %d\n", to, 0);
        ok = false;
    }
    if (!ok)
        std::remove(to);
    return ok;
}

bool param_file_ok(const char *fname)
{
    vezor_param_file_t *pf = static_cast<vezor_param_file_t *>(vz_xmalloc(sizeof *pf, __func__, -3));
    const bool ok = vezor_param_open_file(pf, fname);
    vezor_param_close(pf);
    free(pf);
    if (!ok)
        VZ_LOGE("[%s]%s from the device does not verify\n", fname);
    return ok;
}

// Steps after the mode switch; the caller leaves data-upload mode.
bool fetch_in_data_mode(vezor_dev_t *dev)
{
    vezor_param_item_t it;
    std::memset(&it, 0, sizeof it);
    it.param_id = PARAM_INFO_CALIB;
    if (!vezor_param_batch_get(dev, &it, 1)) {
        VZ_LOGE("[%s] get param of calib data failed!\n");
        return false;
    }
    vz_pkg_hdr_t dh;
    vz_pkg_hdr_get(&dh, it.param_val.raw);
    VZ_LOGD("[%s]dev calib: valid=%d, fsize=%d, fr_num=%d\n", dh.valid, (int)dh.fsize,
            (int)(dh.fsize / VZ_PKG_FRAME_SIZE));
    if (dh.valid != 1 || dev->version.ver.sw_ver < k_min_sw_ver || dh.ts == 0 ||
        dh.fsize > VZ_PKG_MAX_SIZE || (uint64_t)dh.fsize < (uint64_t)dh.dsize + VZ_PKG_HDR_SIZE) {
        VZ_LOGE("[%s]no package to fetch: valid=%d, sw_ver=%d, ts=%u, fsize=%u, dsize=%u\n",
                dh.valid, (int)dev->version.ver.sw_ver, dh.ts, dh.fsize, dh.dsize);
        return false;
    }
    char pkg[k_name_room];
    if (!name_in_prefix(dev, "calibration.bin", pkg)) {
        VZ_LOGE("[%s]open %s failed\n", "calibration.bin");
        return false;
    }
    FILE *f = std::fopen(pkg, "wb");
    if (!f) {
        VZ_LOGE("[%s]open %s failed\n", pkg);
        return false;
    }
    if (vezor_cap_start(dev))
        fetch_frames(dev, f, pkg, dh.fsize / VZ_PKG_FRAME_SIZE);
    vezor_cap_stop(dev);
    if (std::fclose(f) != 0) {
        VZ_LOGE("[%s]write calib frames to %s failed\n", pkg);
        return false;
    }

    vz_pkg_hdr_t h;
    if (!pk_parse(pkg, &h))
        return false;
    char param[k_name_room];
    if (!vz_priv_get_param_absolute_name(dev, param, k_name_room)) {
        VZ_LOGE("[%s]Open %s failed\n", "parameter file");
        return false;
    }
    char zipname[k_name_room];
    if (h.flag == 1) {
        if (!name_in_prefix(dev, VZ_PKG_TMP_ZIP, zipname)) {
            VZ_LOGE("[%s]Open %s failed\n", VZ_PKG_TMP_ZIP);
            return false;
        }
        std::remove(zipname);
        if (!copy_data(pkg, zipname, h.dsize))
            return false;
        // The entries land in the path prefix, where the parameter file
        // belongs (the extraction reports prefix + entry name).
        const char *prefix = dev->expath ? dev->expath : "";
        ExtractArg arg{1, param, false};
        if (zip_archive_extract(zipname, prefix, _on_zip_extract_to_folder_entry, &arg) != 0) {
            VZ_LOGE("[%s]unzip %s failed\n", zipname);
            return false;
        }
        VZ_LOGT("[%s]unzip %s OK\n", zipname);
        std::remove(zipname);
        if (!arg.found) {
            VZ_LOGE("[%s]%s holds no %s\n", zipname, param);
            return false;
        }
        if (!param_file_ok(param))
            return false;
    } else {
        // Written beside the target and renamed over it only once it
        // verifies: a broken package never replaces a good local file.
        char tmp[k_name_room + 16];
        std::snprintf(tmp, sizeof tmp, "%s.part", param);
        if (!copy_data(pkg, tmp, h.dsize))
            return false;
        if (!param_file_ok(tmp) || std::rename(tmp, param) != 0) {
            std::remove(tmp);
            return false;
        }
    }
    std::remove(pkg);
    return true;
}

} // namespace

void vz_pkg_hdr_get(vz_pkg_hdr_t *h, const uint8_t b[VZ_PKG_HDR_SIZE])
{
    h->valid = b[0];
    h->flag = b[1];
    h->id = vz_rd_u32le(b + 2);
    h->ts = vz_rd_u32le(b + 6);
    h->fsize = vz_rd_u32le(b + 10);
    h->dsize = vz_rd_u32le(b + 14);
}

void vz_pkg_hdr_put(const vz_pkg_hdr_t *h, uint8_t b[VZ_PKG_HDR_SIZE])
{
    b[0] = h->valid;
    b[1] = h->flag;
    vz_wr_u32le(b + 2, h->id);
    vz_wr_u32le(b + 6, h->ts);
    vz_wr_u32le(b + 10, h->fsize);
    vz_wr_u32le(b + 14, h->dsize);
}

extern "C" bool vezor_param_load_from_dev(vezor_dev_t *dev)
{
    vz_dev_api_scope in(dev);
    if (!in.entered()) {
        VZ_LOGE("[%s] Device handler Is NULL!\r\n");
        return false;
    }
    vezor_cap_stop(dev);
    vezor_cap_cfg_t saved;
    vezor_cap_config_get(dev, &saved);
    char *saved_name = saved.fname_replay ? strdup(saved.fname_replay) : nullptr;
    saved.fname_replay = saved_name;
    vezor_cap_cfg_t cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.cache_frames_cnt = 4;
    vezor_cap_config_set(dev, &cfg);

    bool ok = false;
    if (!set_mode(dev, DEV_MODE_DATA_UP)) {
        VZ_LOGE("[%s] set mode to DATA_UP failed!\n");
    } else {
        ok = fetch_in_data_mode(dev);
        if (!set_mode(dev, DEV_MODE_NORMAL))
            VZ_LOGE("[%s]Device set back to normal mode failed! It may not work\n");
    }
    vezor_cap_config_set(dev, &saved);
    free(saved_name);
    return ok;
}
