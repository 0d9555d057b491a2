// An EPC camera on the scripted transport, opened through the real device
// core and registry, with the library log and the path prefix in a
// temporary directory, for tests of the EPC driver behind the core.
#ifndef VZT_EPC_DEV_FIXTURE_H
#define VZT_EPC_DEV_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calib_file_builder.h"
#include "drv/vz_drv_registry.h"
#include "drv/vz_epc.h"
#include "scene_synth.h"
#include "vz_test_util.h"
#include "vzt_cap_fixture.h"
#include "vzt_fake_ll.h"
#include "vzt_lib_fixture.h"

namespace vzt {

constexpr uint32_t k12 = 12000000, k20 = 20000000, k24 = 24000000;
// The fake camera's identity below gives parameter id
// serial[0] ^ (chip_id | wafer_id << 16) = 0x1000 ^ 0x0234.
constexpr const char *k_param_file = "vezor_param_4660.bin";
constexpr const char *k_lens_bin_id = "lens_param_4660.bin";

class EpcDrv : public LibTest {
protected:
    EpcDrv() : LibTest(LOG_LEVEL_DEBUG, "cal/") {}
    void SetUp() override
    {
        saved_lens_ = epc_default_len_param;
        LibTest::SetUp();
        dev_ = &d_;
        reset_cam("VZ-M1-T");
    }
    void TearDown() override
    {
        close();
        vezor_path_set("");
        LibTest::TearDown();
        epc_default_len_param = saved_lens_;
    }
    void reset_cam(const char *product)
    {
        vzt::FakeCam &c = vzt::fake_cam();
        c = vzt::FakeCam();
        c.product = product;
        c.serial[0] = 0x1000;
        c.chip_id = 0x0234;
        c.wafer_id = 0;
        c.reg_vals[18] = EPC_OUT_MODE_ROI;
    }
    vzt::FakeCam &cam() { return vzt::fake_cam(); }
    bool open()
    {
        d_ = vezor_dev_t{};
        d_.if_info.type = DEV_IF_USB;
        d_.init_flag = 1;
        return vezor_dev_open(&d_) == &d_;
    }
    void close()
    {
        if (d_.handler)
            vezor_dev_close(&d_);
    }
    vezor_drv_t *row() { return vezor_drv_find(&d_); }
    epc_priv_t *priv() { return epc_priv_of(row()); }
    std::string log() { return log_text(); }
    std::string in_prefix(const std::string &name) { return prefix_ + name; }
    void answer(uint8_t id, uint32_t v) { cam().answers.push_back(vzt::answer_u32(id, v)); }
    // A valid system calibration on the device.
    void answer_sys_calib(float coeff, float offset)
    {
        vezor_ll_param_item_t it = {};
        it.param_id = PARAM_SYS_CALIB_COEFF;
        it.param_val_len = 18;
        it.param_val.sys_calib_coeff.valid = 1;
        it.param_val.sys_calib_coeff.coeff = coeff;
        it.param_val.sys_calib_coeff.offset = offset;
        cam().answers.push_back(it);
    }
    // The value of the last PARAM_MOD_FREQ the driver sent, 0 none.
    uint32_t sent_freq()
    {
        uint32_t f = 0;
        for (const auto &it : cam().sets)
            if (it.param_id == PARAM_MOD_FREQ)
                f = it.param_val.mod_freq;
        return f;
    }
    bool fetch_tried()
    {
        for (const auto &it : cam().sets)
            if (it.param_id == PARAM_DEV_MODE && it.param_val.raw[0] == DEV_MODE_DATA_UP)
                return true;
        return false;
    }
    bool set_param(vezor_param_item_t it) { return vezor_param_batch_set(&d_, &it, 1); }
    vezor_param_item_t item(vezor_dev_param_e id, uint8_t len)
    {
        vezor_param_item_t it = {};
        it.param_id = id;
        it.param_val_len = len;
        return it;
    }
    bool set_roi(uint8_t binning)
    {
        vezor_param_item_t it = item(PARAM_ROI, sizeof(vezor_param_roi_t));
        it.param_val.roi = vezor_param_roi_t{0, 239, 0, 319, binning, 0};
        return set_param(it);
    }
    // A calibration file with per-pixel tables of these frequencies.
    void write_calib(std::vector<uint32_t> freqs, uint32_t w = 4, uint32_t h = 2,
                     uint32_t ts = 1700000000)
    {
        vzt::CalibFileBuilder b;
        b.ts = ts;
        for (uint32_t f : freqs)
            b.block(3, synth::epc_drnu_block(synth::CameraError{}, f, w, h));
        if (freqs.empty())
            b.block(6, synth::epc_temp_block(synth::CameraError{}, k12));
        b.write(in_prefix(k_param_file));
    }

    vzt::FakeLL ll_;
    vezor_dev_t d_ = {};
    vz_calib_len_param_t saved_lens_;
};

} // namespace vzt

#endif
