// Binary data transfer: the 0xCC commands, the CRC of the data packets,
// loading an image file and the one sleep of the transfer.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vz_bin.h"
#include "base/vz_log.h"
#include "base/vz_util.h"

namespace {

// Time-outs of the data-information, acknowledgement and payload requests; every acknowledgement
// read, including each poll of the erase wait, may take up to 50 s.
constexpr uint32_t k_info_timeout_ms = 1000;
constexpr uint32_t k_ack_timeout_ms = 50000;
constexpr uint32_t k_payload_timeout_ms = 1000;

void real_sleep(uint32_t ms)
{
    // Splits the pause into seconds and nanoseconds, e.g. 1500 ms becomes 1 s and 500000000 ns; on
    // EINTR nanosleep has stored the time still left in ts, so the loop sleeps only the rest.
    timespec ts{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Atomic so that a test can swap the sleep while a transfer thread reads it.
std::atomic<void (*)(uint32_t)> g_sleep{real_sleep};

} // namespace

extern "C" {

void vz_bin_set_sleep_for_test(void (*fn)(uint32_t ms)) { g_sleep = fn ? fn : real_sleep; }

void vz_bin_sleep_ms(uint32_t ms) { g_sleep.load()(ms); }

// CRC-16 with polynomial 0x1021 and start value 0, processed most significant bit first; a null
// pointer gives 0, the same as an empty block.
uint16_t al_crc16(const uint8_t *data, uint32_t len)
{
    uint16_t crc = 0;
    if (!data)
        return 0;
    for (uint32_t i = 0; i < len; i++) {
        crc = (uint16_t)(crc ^ (uint16_t)data[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (uint16_t)((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

int al_data_send_action_info(vezor_ll_dev_t *ll, uint8_t sub, const al_action_info_t *rec)
{
    uint32_t len;
    uint32_t timeout;
    switch (sub) {
    case AL_SUB_TRANSFER_INFO:
        // Transfer information sends only the first 12 bytes of the record; the action and erase
        // records send all 13, each sub-command with its own time-out.
        len = 12, timeout = 10000;
        break;
    case AL_SUB_ACTION:
        len = 13, timeout = 1000;
        break;
    case AL_SUB_ERASE:
        len = 13, timeout = 20000;
        break;
    default:
        return -1;
    }
    if (!rec)
        return -1;
    // The copy keeps the caller's const record unchanged whatever exe_cmd writes into its buffer.
    al_action_info_t buf = *rec; // exe_cmd takes a writable buffer
    if (!vezor_ll_exe_cmd(ll, 1, AL_CMD_DATA, sub, buf.raw, len, timeout)) {
        VZ_LOGE("[%s]Cmd:(0x%x,0x%x) failed\n", AL_CMD_DATA, sub);
        return -1;
    }
    return 1;
}

int al_data_read_action_info(vezor_ll_dev_t *ll, uint8_t sub, al_action_info_t *out)
{
    uint32_t len;
    // Only sub-commands 4 and 5 read an answer; any other returns 1 and leaves out untouched.
    if (sub == AL_SUB_ACTION)
        len = 13;
    else if (sub == AL_SUB_ACK9)
        len = 9;
    else
        return 1;
    if (!out)
        return -1;
    // Zeroing all 13 bytes leaves the tail zero after a 9-byte reply.
    memset(out, 0, sizeof *out);
    // The request is a zeroed record of the answer's length.
    if (!vezor_ll_exe_cmd(ll, 0, AL_CMD_DATA, sub, out->raw, len, k_ack_timeout_ms)) {
        VZ_LOGE("[%s]Cmd:(0x%x,0x%x) failed\n", AL_CMD_DATA, sub);
        return -1;
    }
    return 1;
}

int al_get_data_info(vezor_ll_dev_t *ll, uint8_t sub, al_data_info_t *rec, uint32_t len)
{
    // rec is both the request and the buffer of the answer, so len may not exceed its 16 bytes.
    if (!rec || len > sizeof *rec)
        return 0;
    if (!vezor_ll_exe_cmd(ll, 0, AL_CMD_DATA, sub, rec, len, k_info_timeout_ms)) {
        VZ_LOGE("[%s]Cmd:(0x%x,0x%x) failed\n", AL_CMD_DATA, sub);
        return 0;
    }
    return 1;
}

int al_get_data_payload(vezor_ll_dev_t *ll, uint8_t *buf, uint32_t n)
{
    // A chunk is 1 to 450 bytes.
    if (!buf || n == 0 || n > AL_PAYLOAD_CHUNK)
        return 0;
    // The answer is as long as the request: the request is padded to the
    // chunk so that the chunk fits in it.
    const uint32_t len = std::max(n, AL_PAYLOAD_REQ_LEN);
    memset(buf, 0, len);
    // Bytes 4 to 7 of the request carry the chunk length, e.g. n = 5 gives a 12-byte request whose
    // first 5 answer bytes are the chunk.
    vz_wr_u32le(buf + 4, n);
    if (!vezor_ll_exe_cmd(ll, 0, AL_CMD_DATA, AL_SUB_PAYLOAD, buf, len, k_payload_timeout_ms)) {
        VZ_LOGE("[%s]Cmd:(0x%x,0x%x) failed\n", AL_CMD_DATA, AL_SUB_PAYLOAD);
        return 0;
    }
    return 1;
}

int al_data_build_file_buffer(const char *path, uint8_t **buf, uint32_t *size)
{
    if (!path || !buf || !size)
        return -1;
    *buf = nullptr;
    *size = 0;
    VZ_LOGI("[%s]Loading data image file:%s\n", path);
    FILE *f = fopen(path, "rb");
    struct stat st;
    int rc = -1;
    uint8_t *data = nullptr;
    // Anything but a regular file is refused, before its size is looked at.
    if (!f || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        VZ_LOGE("[%s]File open failed:%s\n", path);
    } else if (st.st_size <= 0 || (uint64_t)st.st_size > AL_MAX_FILE_SIZE) {
        VZ_LOGE("[%s]Wrong File size:%lld\n", (long long)st.st_size);
    } else {
        const uint32_t n = (uint32_t)st.st_size;
        VZ_LOGI("[%s]File size:%d\n", (int)n);
        data = static_cast<uint8_t *>(malloc(n));
        // One byte more than the size asked: a file that grew since the stat
        // is not taken for a whole one.
        uint8_t extra;
        // The one-byte read must hit end of file: a nonzero count means the file is longer than
        // the stat said.
        if (data && fread(data, 1, n, f) == n && fread(&extra, 1, 1, f) == 0 && !ferror(f)) {
            VZ_LOGI("[%s]File read ok,%d,%x\n", (int)n, data[0]);
            *buf = data, *size = n;
            // Clearing data keeps the free below from releasing the buffer now owned by the
            // caller.
            data = nullptr;
            rc = 1;
        }
    }
    free(data);
    if (f)
        fclose(f);
    if (rc == 1)
        VZ_LOGI("[%s]Data image file loaded.\n");
    else
        VZ_LOGE("[%s]Data image file loading failed.\n");
    return rc;
}

} // extern "C"
