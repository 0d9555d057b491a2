/* Calls as a C program makes them: in C an enum parameter is an int, so any
 * number can reach the library where C++ would not let a test pass one. */
#include "c_caller.h"

int vzt_c_filter_enable(vezor_dev_t *dev, int32_t id, const vezor_filter_args_u *args)
{
    return vezor_filter_enable(dev, (vezor_filter_id_e)id, args, 0);
}

int vzt_c_filter_disable(vezor_dev_t *dev, int32_t id)
{
    return vezor_filter_disable(dev, (vezor_filter_id_e)id);
}
