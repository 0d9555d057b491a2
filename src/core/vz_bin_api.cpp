// The public calls of the binary data transfer: each checks the device,
// counts itself among the calls in progress and runs the transfer.
#include "vz_bin.h"
#include "vz_dev_priv.h"
#include "base/vz_log.h"

namespace {

template <class F> int on_open_device(vezor_dev_t *dev, const char *func, F &&run)
{
    vz_dev_api_scope in(dev, func);
    if (!in.entered())
        return -1;
    return run(&in.priv()->ll);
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
