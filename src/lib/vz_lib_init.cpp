// Library start-up: the one place that sees both the core and the driver
// registry above it, so it hands the registry's lookup to the core.
#include "core/vz_core_start.h"
#include "core/vz_drv.h"
#include "drv/vz_drv_registry.h"

void vezor_init(const char *log_fname)
{
    vz_core_set_drv_find(vezor_drv_find);
    vz_core_start(log_fname);
}
