// PLACEHOLDER for the two sensor features the frame decode runs first: the
// automatic integration time and the interference check belong to the EPC
// driver's sensor features, which are not built yet. Until they are, the
// first does nothing and the second lets every frame through. The features'
// own file replaces this one.
#include "vz_epc.h"

extern "C" {

void _feature_auto_intg(vezor_drv_t *, const vezor_frame_info_t *, const uint16_t *, uint32_t)
{
}

bool _epc_feature_sync_delay(vezor_drv_t *, const vezor_frame_info_t *, const uint16_t *, uint32_t)
{
    return true;
}

} // extern "C"
