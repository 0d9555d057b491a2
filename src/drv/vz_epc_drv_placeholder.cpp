// PLACEHOLDER for the EPC driver, which is not built yet: a table with every
// slot empty, so that its registry rows exist and a device they select fails
// to open cleanly ("Driver init failed"). The driver's own files replace this
// file.
#include "core/vz_drv.h"

extern const vezor_drv_ops_t epc_drv_ops = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
