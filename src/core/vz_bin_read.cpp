// Binary data transfer, reading: the device's data of one type fetched in
// 450-byte payload requests into a file that replaces the target only when
// the whole upload succeeded.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vz_bin.h"
#include "base/vz_log.h"
#include "base/vz_util.h"

namespace {

// A new file beside 'target' (same folder, so a rename replaces the target
// atomically); its name into tmp.
FILE *open_beside(const char *target, char *tmp, size_t room)
{
    const int fd = vz_create_beside(target, "part", tmp, room);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "wb+");
    if (!f) {
        close(fd);
        unlink(tmp);
    }
    return f;
}

} // namespace

extern "C" {

int vezor_bin_data_read(vezor_ll_dev_t *ll, uint8_t type, const char *file)
{
    VZ_LOGD("[%s]Get info\n");
    al_data_info_t info;
    memset(&info, 0, sizeof info);
    info.type = type;
    // A failed request must not pass for a device without data (size 0).
    if (al_get_data_info(ll, AL_SUB_DATA_INFO, &info, sizeof info) != 1)
        return -1;
    VZ_LOGI("[%s]Version:%hu,type:%hu, addr:0x%x,data size:%d\n", info.version,
            (unsigned short)info.type, info.addr, (int)info.size);
    if (info.size == 0xFFFFFFFFu) {
        VZ_LOGE("[%s]No valid data to read, please check\n");
        return -1;
    }
    // No data block is larger than the write path takes: a size beyond it
    // is the device's mistake, refused before any file is touched.
    if (info.size > AL_MAX_FILE_SIZE) {
        VZ_LOGE("[%s]implausible data size %u (at most %u)\n", info.size, AL_MAX_FILE_SIZE);
        return -1;
    }
    const char *target = file ? file : "calib.bin";
    char tmp[4096 + 32];
    FILE *f = open_beside(target, tmp, sizeof tmp);
    if (!f) {
        VZ_LOGE("[%s]File open failed\n");
        return -1;
    }
    uint8_t buf[std::max(AL_PAYLOAD_CHUNK, AL_PAYLOAD_REQ_LEN)];
    bool ok = true;
    for (uint64_t off = 0; ok && off < info.size; off += AL_PAYLOAD_CHUNK) {
        const uint32_t n = (uint32_t)std::min<uint64_t>(AL_PAYLOAD_CHUNK, info.size - off);
        if (al_get_data_payload(ll, buf, n) != 1) {
            ok = false; // logged by the request
        } else if (fwrite(buf, 1, n, f) != n) {
            VZ_LOGE("[%s]write %s failed at %llu\n", tmp, (unsigned long long)off);
            ok = false;
        }
    }
    if (fclose(f) != 0 && ok) {
        VZ_LOGE("[%s]write %s failed\n", tmp);
        ok = false;
    }
    if (ok && rename(tmp, target) != 0) {
        VZ_LOGE("[%s]File open failed\n");
        ok = false;
    }
    if (!ok) {
        unlink(tmp);
        return -1;
    }
    return 1;
}

} // extern "C"
