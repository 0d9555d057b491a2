// The public calls of the binary data transfer: each checks the device,
// counts itself among the calls in progress and runs the transfer, one
// transfer per device at a time.
#include "vz_bin.h"
#include "vz_dev_priv.h"
#include "base/vz_log.h"

namespace {

template <class F> int on_open_device(vezor_dev_t *dev, const char *func, F &&run)
{
    vz_dev_api_scope in(dev, func);
    if (!in.entered())
        return -1;
    vezor_dev_priv_t *p = in.priv();
    // One transfer at a time: the device keeps one transfer state (type,
    // size, acknowledgement number), so two would break each other, and a
    // write may leave the flash erased. A second one is refused before it
    // sends anything.
    if (p->xfer_busy.exchange(1) != 0) {
        vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]another data transfer is running on this device\n",
               func);
        return -1;
    }
    const int r = run(&p->ll);
    p->xfer_busy = 0;
    return r;
}

} // namespace

extern "C" {

int vezor_firmware_upgrade(vezor_dev_t *dev, uint8_t type, uint16_t version, const char *file)
{
    return on_open_device(dev, __func__, [&](vezor_ll_dev_t *ll) {
        return vezor_bin_data_write(ll, type, version, 0, file);
    });
}

int vezor_data_download(vezor_dev_t *dev, const char *file, uint8_t type, uint16_t version,
                        uint32_t address)
{
    return on_open_device(dev, __func__, [&](vezor_ll_dev_t *ll) {
        return vezor_bin_data_write(ll, type, version, address, file);
    });
}

int vezor_data_upload(vezor_dev_t *dev, uint8_t type, const char *file)
{
    return on_open_device(dev, __func__, [&](vezor_ll_dev_t *ll) {
        return vezor_bin_data_read(ll, type, file);
    });
}

} // extern "C"
