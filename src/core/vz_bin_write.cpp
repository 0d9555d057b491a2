// Binary data transfer, writing: version rule, transfer information, erase,
// the acknowledged packet transfer and the closing steps.
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vz_bin.h"
#include "base/vz_log.h"
#include "base/vz_util.h"

namespace {

constexpr uint16_t k_any_version = 65000; // a device at or above this takes any version
constexpr int64_t k_erase_wait_ms = 60000; // three times the erase command's own time-out
constexpr int k_max_failures = 3;
constexpr uint32_t k_retry_pause_ms = 5;
constexpr uint32_t k_calib_settle_ms = 7000;
constexpr uint32_t k_reset_settle_ms = 10000;

void warn_no_reset()
{
    VZ_LOGW("[%s]----------------------------------------------------------\n");
    VZ_LOGW("[%s]!!! DO NOT RESET or POWER OFF the board until return !!!!\n");
    VZ_LOGW("[%s]----------------------------------------------------------\n");
}

// After a successful write the device rewrites its flash on its own: the
// library goes quiet and waits (the firmware also resets the device).
void closing_steps(vezor_ll_dev_t *ll, uint8_t type)
{
    if (type == BIN_DATA_TYPE_CALIB || type == AL_BIN_TYPE_PACKAGE) {
        warn_no_reset();
        vezor_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        vz_bin_sleep_ms(k_calib_settle_ms);
    } else if (type == BIN_DATA_TYPE_MCU) {
        VZ_LOGW("[%s] * Wait board to reset...\n");
        warn_no_reset();
        vezor_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        vezor_ll_dev_reset(ll, DEV_RST_DEV);
        vz_bin_sleep_ms(k_reset_settle_ms);
    }
}

// Transfer information, then the erase and its wait: 1 when the device is
// ready for data (or, for an erase only, erased), -1 otherwise.
int announce_and_erase(vezor_ll_dev_t *ll, uint8_t type, uint16_t version, uint32_t fsize,
                       uint32_t chunk, al_action_info_t *ack)
{
    al_action_info_t act;
    memset(&act, 0, sizeof act);
    act.info.type = type == AL_BIN_TYPE_ERASE ? AL_BIN_TYPE_PACKAGE : type;
    act.info.version = version;
    act.info.fsize = fsize;
    if (al_data_send_action_info(ll, AL_SUB_TRANSFER_INFO, &act) != 1)
        return -1;
    VZ_LOGD("[%s]send action pack read\n");
    if (al_data_read_action_info(ll, AL_SUB_ACTION, ack) != 1 || ack->ack.num != 0 ||
        ack->ack.state != AL_ACK_INFO_OK) {
        VZ_LOGI("[%s]Wrong ACK(NUM:%d,VER:%d)\n", (int)ack->ack.num, (int)version);
        return -1;
    }
    VZ_LOGD("[%s]INFO ack ok\n");

    VZ_LOGI("[%s] * Erase ...\n");
    memset(&act, 0, sizeof act);
    act.erase.type = type;
    act.erase.fsize = fsize;
    act.erase.chunk = chunk;
    if (al_data_send_action_info(ll, AL_SUB_ERASE, &act) != 1) {
        VZ_LOGI("[%s]wait cfm failed.....\n");
        return -1;
    }
    // The device answers "erasing" until it is done; a device stuck there
    // must not hold the caller for ever.
    const int64_t end = vz_mono_ms() + k_erase_wait_ms;
    for (;;) {
        VZ_LOGT("[%s]loop check.....\n");
        if (al_data_read_action_info(ll, AL_SUB_ACTION, ack) != 1) {
            VZ_LOGE("[%s]DATA ACK failed\n");
            return -1;
        }
        VZ_LOGD("[%s]erase ack,%d\n", (int)ack->ack.state);
        if (ack->ack.state != AL_ACK_ERASING)
            break;
        if (vz_mono_ms() >= end) {
            VZ_LOGE("[%s]device still erasing after %lld ms\n", (long long)k_erase_wait_ms);
            return -1;
        }
    }
    VZ_LOGD("[%s]erase ok,%d\n", (int)ack->ack.state);
    return 1;
}

} // namespace

extern "C" {

int vezor_data_pk_transf(vezor_ll_dev_t *ll, const uint8_t *data, uint32_t size, uint32_t chunk)
{
    if (!data || size == 0 || chunk == 0 || chunk > 0xFFFFu) // the CRC covers < 64 KiB
        return -1;
    const uint32_t chunks = (uint32_t)(((uint64_t)size + chunk - 1) / chunk);
    const uint32_t hdr = (uint32_t)sizeof(al_data_pkt_t);
    uint8_t *pkt = static_cast<uint8_t *>(vz_xmalloc(hdr + chunk, __func__, -3));
    uint32_t index = 0;
    int fails = 0;
    while (index < chunks && fails <= k_max_failures) {
        const uint64_t off = (uint64_t)index * chunk;
        const uint32_t n = (uint32_t)std::min<uint64_t>(chunk, size - off);
        vz_wr_u16le(pkt, al_crc16(data + off, n));
        vz_wr_u32le(pkt + 2, n);
        memcpy(pkt + hdr, data + off, n);
        const int sent = vezor_ll_tx_data(ll, pkt, hdr + n);
        if (sent < 0)
            VZ_LOGE("[%s]tx data failed\n");
        if (sent <= 0) {
            fails++;
            VZ_LOGI("[%s]Data transfer failed D.\n");
            continue;
        }
        al_action_info_t ack;
        const int r = al_data_read_action_info(ll, AL_SUB_ACTION, &ack);
        VZ_LOGT("[%s]ret = %d status = %d  num = %d, index:%d\n", r, (int)ack.ack.state,
                (int)ack.ack.num, (int)index);
        if (r != 1) {
            fails++;
            VZ_LOGI("[%s]Data transfer failed C.\n");
            continue;
        }
        if (ack.ack.num == index + 1) {
            index++;
            fails = 0;
            continue;
        }
        if (ack.ack.num == index) {
            // Not advanced yet: ask once more after a pause; the chunk is
            // sent again in the next pass unless the device moved on.
            VZ_LOGI("[%s]Data transfer failed A.indx:%d, :%d, retry..\n", (int)index, (int)index);
            const int r2 = al_data_read_action_info(ll, AL_SUB_ACTION, &ack);
            vz_bin_sleep_ms(k_retry_pause_ms);
            fails += 2;
            if (r2 == 1 && ack.ack.num == index + 1) {
                index++;
                fails = 0;
            }
            continue;
        }
        fails++;
        VZ_LOGI("[%s]Data transfer failed B.\n");
    }
    free(pkt);
    if (index < chunks) {
        VZ_LOGI("[%s]Data transfer failed.\n");
        return -1;
    }
    VZ_LOGD("[%s]Data transfer finished.\n");
    return 1;
}

int vezor_bin_data_write(vezor_ll_dev_t *ll, uint8_t type, uint16_t version, uint32_t address,
                         const char *file)
{
    (void)address; // the device places data by its type
    VZ_LOGT("[%s]name:%s, type:%hu, version:%hu\n", file ? file : "(null)", (unsigned short)type,
            version);
    uint8_t *data = nullptr;
    uint32_t fsize = 0;
    if (!file || al_data_build_file_buffer(file, &data, &fsize) != 1) {
        VZ_LOGE("[%s]Firmware image file loading failed.\n");
        VZ_LOGI("[%s]Upgrade failed!\n");
        return -1;
    }
    VZ_LOGT("[%s]File read ok,%d\n", (int)fsize);
    VZ_LOGT("[%s]Firmware image file loaded.\n");

    int rc = -1;
    al_action_info_t ack;
    memset(&ack, 0, sizeof ack);
    al_data_info_t info;
    memset(&info, 0, sizeof info);
    info.type = type;
    const uint32_t chunk = ll && ll->if_info.type == DEV_IF_ETH ? AL_CHUNK_ETH : AL_CHUNK_USB;
    // Without the device's answer the version rule cannot be applied: stop
    // before anything is sent.
    if (al_get_data_info(ll, AL_SUB_DATA_INFO, &info, sizeof info) != 1)
        goto out;
    VZ_LOGD("[%s]Version:%hu,type:%hu, addr:0x%x,data size:%d\n", info.version,
            (unsigned short)info.type, info.addr, (int)info.size);
    if (info.version >= version && info.version < k_any_version && type != AL_BIN_TYPE_PACKAGE) {
        VZ_LOGI("[%s]Can't upgrade from %d to %d\n", (int)info.version, (int)version);
        goto out;
    }
    VZ_LOGI("[%s]Upgrade from v%d to v%d\n", (int)info.version, (int)version);

    if (announce_and_erase(ll, type, version, fsize, chunk, &ack) != 1)
        goto out;
    if (type == AL_BIN_TYPE_ERASE) {
        rc = 1;
        goto done;
    }
    VZ_LOGI("[%s] * Write ...\n");
    // Anything but "ready" after the erase: nothing was written, so nothing
    // may be reported as written.
    if (ack.ack.num != 0 || ack.ack.state != AL_ACK_READY) {
        VZ_LOGE("[%s]device not ready for data: ack num %u, state %u\n", ack.ack.num,
                (unsigned)ack.ack.state);
        goto out;
    }
    rc = vezor_data_pk_transf(ll, data, fsize, chunk);
    if (rc == 1) {
        free(data);
        closing_steps(ll, type);
        return 1;
    }
out:
    VZ_LOGI("[%s]Upgrade failed!\n");
done:
    free(data);
    return rc;
}

int vezor_ll_firmware_upgrade(vezor_ll_dev_t *ll, uint8_t type, uint16_t version, const char *file)
{
    return vezor_bin_data_write(ll, type, version, 0, file);
}

} // extern "C"
