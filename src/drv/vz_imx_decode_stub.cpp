// Stands in for the IMX570 frame decode until it is built: every decode
// fails, so the getters report that nothing was decoded.
#include "vz_imx.h"

extern "C" int imx_frame_decode(vezor_drv_t *, void *, uint32_t, uint32_t, const uint8_t *,
                                uint32_t, const vezor_frame_info_t *)
{
    return -1;
}
