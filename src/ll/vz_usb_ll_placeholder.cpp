// PLACEHOLDER for the USB transport, which is not built yet: a table that
// refuses every device and every call, so that the dispatch and the library
// start-up work without it. The USB transport's own files replace this file.
#include "ll/vz_ll.h"

namespace {

bool ph_init(void) { return true; } // nothing to start; a failure would stop start-up
void ph_uninit(void) {}
void ph_set_debug(int) {}
bool ph_dev_open(vezor_ll_dev_t *) { return false; }
bool ph_dev_open_by_fd(vezor_ll_dev_t *, int) { return false; }
void ph_dev_close(vezor_ll_dev_t *) {}
int ph_dev_list(vezor_ll_dev_t *, int) { return 0; }
bool ph_exe_cmd(vezor_ll_dev_t *, uint8_t, uint8_t, uint16_t, void *, uint32_t, uint32_t) { return false; }
int ph_tx_data(vezor_ll_dev_t *, const void *, uint32_t) { return 0; }
void ph_cap_abort(vezor_ll_dev_t *) {}
void ph_cap_wait(vezor_ll_dev_t *) {}
bool ph_cap_start(vezor_ll_dev_t *, uint32_t, vezor_ll_cap_evt_f, void *) { return false; }
bool ph_cap_stop(vezor_ll_dev_t *) { return false; }
int ph_cap_seek(vezor_ll_dev_t *, int, int) { return -1; }
bool ph_dev_reset(vezor_ll_dev_t *, uint8_t) { return false; }
bool ph_reg_write(vezor_ll_dev_t *, uint8_t, uint32_t, const uint32_t *, uint16_t) { return false; }
bool ph_reg_read(vezor_ll_dev_t *, uint8_t, uint32_t, uint32_t *, uint16_t) { return false; }
bool ph_param_set(vezor_ll_dev_t *, const vezor_ll_param_item_t *, int) { return false; }
bool ph_param_get(vezor_ll_dev_t *, vezor_ll_param_item_t *, int) { return false; }

} // namespace

extern const vezor_ll_ops_t usb_ll_ops = {
    ph_init,
    ph_uninit,
    ph_set_debug,
    ph_dev_open,
    ph_dev_open_by_fd,
    ph_dev_close,
    ph_dev_list,
    ph_exe_cmd,
    ph_tx_data,
    ph_cap_abort,
    ph_cap_wait,
    ph_cap_start,
    ph_cap_stop,
    ph_cap_seek,
    ph_dev_reset,
    ph_reg_write,
    ph_reg_read,
    ph_param_set,
    ph_param_get,
};
