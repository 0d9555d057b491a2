// An open device on the scripted transport and driver, for capture tests.
#ifndef VZT_CAP_FIXTURE_H
#define VZT_CAP_FIXTURE_H

#include <cstring>
#include <string>

#include "vezor.h"
#include "vzt_fake_drv.h"
#include "vzt_fake_ll.h"
#include "vzt_lib_fixture.h"

namespace vzt {

// A parameter answer of the scripted camera.
inline vezor_ll_param_item_t answer_u32(uint8_t id, uint32_t a, uint32_t b = 0, uint8_t len = 4)
{
    vezor_ll_param_item_t it = {};
    it.param_id = id;
    it.param_val_len = len;
    std::memcpy(&it.param_val.raw[0], &a, 4);
    std::memcpy(&it.param_val.raw[4], &b, 4);
    return it;
}

// Switches a device to triggered capture (whose requests wait a year) or
// back to free-running.
inline bool set_triggered(vezor_dev_t *d, bool on = true)
{
    vezor_param_item_t trig = {};
    trig.param_id = PARAM_DEV_CAPTURE_CFG;
    trig.param_val_len = sizeof trig.param_val.cap_cfg;
    trig.param_val.cap_cfg.mode = on ? 1 : 0;
    return vezor_param_batch_set(d, &trig, 1);
}

struct CapDev {
    FakeLL ll;
    FakeDrvRows rows;
    vezor_dev_t d = {};
    bool open = false;
    CapDev()
    {
        vezor_init("");
        d.if_info.type = DEV_IF_USB;
        d.init_flag = 1;
        open = vezor_dev_open(&d) == &d;
    }
    ~CapDev()
    {
        if (d.handler)
            vezor_dev_close(&d);
        vezor_uninit();
    }
    FakeCam &cam() { return ll.cam(); }
    FakeDrv &drv() { return rows.drv(); }
    // Configures capture with a cache of n frames and nothing else.
    bool configure(uint32_t n)
    {
        const vezor_cap_cfg_t cfg = cap_cfg(n);
        return vezor_cap_config_set(&d, &cfg);
    }
};

} // namespace vzt

#endif
