// Fetching the calibration package from a device: data-upload mode, the
// package streamed as format-171 frames into "calibration.bin", verified,
// its data (a parameter file or a zip holding one) written into the path
// prefix; the device goes back to normal mode and the caller's capture
// configuration is restored.
#include "vz_pkg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
constexpr uint32_t k_fetch_cache = 4; // frames, until the package's size is known

int g_extracted = 0; // entries extracted by this process

int32_t _on_zip_extract_to_folder_entry(const char *path, void *arg)
{
    const int32_t *total = static_cast<const int32_t *>(arg);
    g_extracted++;
    VZ_LOGD("[%s]Extracted: %s (%d of %d)\n", path, g_extracted, (int)*total);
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

// A new file of this call's own beside 'target'; its name into tmp.
bool temp_beside(const char *target, const char *tag, char *tmp, size_t room)
{
    const int fd = vz_create_beside(target, tag, tmp, room);
    if (fd < 0) {
        VZ_LOGE("[%s]Open %s failed: no temporary file beside it (%s)\n", target,
                std::strerror(errno));
        return false;
    }
    close(fd);
    return true;
}

// The archive's entry 'entry' (the parameter file) into 'out'. An entry
// that fails its check leaves nothing in 'out' worth keeping.
bool unzip_param(const char *zipname, const char *entry, const char *out)
{
    zip_archive_t *z = zip_archive_open(zipname, 0, 'r');
    if (!z) {
        VZ_LOGE("[%s]unzip %s failed\n", zipname);
        return false;
    }
    bool ok = zip_entry_begin(z, entry) == 0;
    if (!ok)
        VZ_LOGE("[%s]%s holds no %s\n", zipname, entry);
    if (ok && zip_entry_get_to_file(z, out) != 0) {
        VZ_LOGE("[%s]unzip %s failed\n", zipname);
        ok = false;
    }
    zip_archive_close(z);
    if (ok) {
        int32_t total = 1;
        _on_zip_extract_to_folder_entry(out, &total);
        VZ_LOGT("[%s]unzip %s OK\n", zipname);
    }
    return ok;
}

// The package's data into the parameter file 'param' (in the path prefix
// 'prefix'). Written beside it under a name of its own, verified, and
// renamed over it only then: a package that does not verify, or an archive
// that fails its check, never replaces or removes a good local file.
bool install_param(const char *pkg, const vz_pkg_hdr_t &h, const char *prefix, const char *param)
{
    char tmp[k_name_room + 64];
    if (!temp_beside(param, "part", tmp, sizeof tmp))
        return false;
    bool ok;
    if (h.flag == 1) {
        char zipname[k_name_room + 64];
        ok = temp_beside(param, "zip", zipname, sizeof zipname);
        if (ok) {
            // The archive holds the file under its name in the path prefix.
            const size_t plen = std::strlen(prefix);
            const char *entry = std::strncmp(param, prefix, plen) == 0 ? param + plen : param;
            ok = copy_data(pkg, zipname, h.dsize) && unzip_param(zipname, entry, tmp);
            std::remove(zipname);
        }
    } else {
        ok = copy_data(pkg, tmp, h.dsize);
    }
    ok = ok && param_file_ok(tmp);
    if (ok && std::rename(tmp, param) != 0) {
        VZ_LOGE("[%s]write %s failed: %s\n", param, std::strerror(errno));
        ok = false;
    }
    if (!ok)
        std::remove(tmp);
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
    // A camera may send the package as fast as the link takes it: the
    // cache holds the whole package (and the one stray frame passed over
    // before it), so that no package frame is pushed out while one is
    // written. Under the size limit that is fewer than 70 frames.
    const uint32_t n = dh.fsize / VZ_PKG_FRAME_SIZE;
    vezor_cap_cfg_t cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.cache_frames_cnt = std::max(k_fetch_cache, n + 1);
    if (!vezor_cap_config_set(dev, &cfg)) {
        VZ_LOGE("[%s]capture configuration for the fetch failed\n");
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
        fetch_frames(dev, f, pkg, n);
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
    if (!install_param(pkg, h, dev->expath ? dev->expath : "", param))
        return false;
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
    // The application's configuration, restored after the fetch: copied
    // from the handle this call counts on, whatever close began meanwhile.
    vezor_cap_cfg_t saved;
    std::memset(&saved, 0, sizeof saved);
    vz_cap_cfg_snapshot(in.priv(), &saved);
    char *saved_name = nullptr;
    if (saved.fname_replay) {
        saved_name = strdup(saved.fname_replay);
        if (!saved_name)
            vz_fatal_exit(__func__, "strdup", -3);
    }
    saved.fname_replay = saved_name;
    vezor_cap_cfg_t cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.cache_frames_cnt = k_fetch_cache;

    bool ok = false;
    if (!vezor_cap_config_set(dev, &cfg)) {
        VZ_LOGE("[%s]capture configuration for the fetch failed\n");
    } else if (!set_mode(dev, DEV_MODE_DATA_UP)) {
        VZ_LOGE("[%s] set mode to DATA_UP failed!\n");
    } else {
        ok = fetch_in_data_mode(dev);
        if (!set_mode(dev, DEV_MODE_NORMAL))
            VZ_LOGE("[%s]Device set back to normal mode failed! It may not work\n");
    }
    if (!vezor_cap_config_set(dev, &saved)) {
        VZ_LOGE("[%s]capture configuration could not be restored\n");
        ok = false;
    }
    free(saved_name);
    return ok;
}
