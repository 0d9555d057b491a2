// The EPC calibration mount under hostile ROI, frequency and output mode,
// through the public interface. The input is:
//   byte 0     the model: ROI readout (M1), ROI readout with the rate boost
//              (M3) or fixed binned readout (M5);
//   byte 1     the calibration in the path prefix: full-frame tables at 12
//              and 24 MHz with a temperature block, a 4 x 2 table at 12 MHz,
//              or none;
//   bytes 2-5  the recorded modulation frequency;
//   then       10-byte steps: 0 a ROI (rows, columns, binning), 1 a
//              frequency (high bit of the first byte: one of the calibrated
//              ones), else a frame decoded at the driver's image size.
// Properties after every step: a mounted calibration is the one of the
// driver's frequency and ROI; the range is the frequency's; a decode fills
// the whole image or nothing, within its destination.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "calib_file_builder.h"
#include "core/vz_priv.h"
#include "drv/vz_drv_registry.h"
#include "drv/vz_epc.h"
#include "fuzz_dev.h"
#include "fuzz_rec.h"

namespace {

constexpr size_t kMaxInput = 4096;
constexpr size_t kStep = 10;
constexpr int kMaxSteps = 24;
constexpr uint32_t k12 = 12000000, k24 = 24000000;
// Below this a frequency's range does not fit 32 bits (refused by the
// drivers); the harness keeps to frequencies the range can hold.
constexpr uint32_t kMinFreq = 35;

struct Model {
    const char *product;
    int row; // the model's row in the driver table
};
const Model kModels[3] = {{"VZ-M1-FUZZ", 1}, {"VZ-M3-FUZZ", 3}, {"VZ-M5-FUZZ", 9}};

// Device ids whose parameter files hold the three calibrations.
const uint64_t kIds[3] = {(5ull << 32) | 0x00120001u, (6ull << 32) | 0x00120002u,
                          (7ull << 32) | 0x00120003u};

vzt::Buf drnu_table(uint32_t freq, uint32_t w, uint32_t h)
{
    vzt::DrnuDesc d;
    d.freq = freq;
    d.w = w;
    d.h = h;
    std::vector<float> table(2 * (size_t)w * h);
    for (size_t i = 0; i < table.size(); i++)
        table[i] = i < (size_t)w * h ? 1.0f + (float)(i % 7) * 1e-3f : (float)(i % 11) - 5.0f;
    return vzt::drnu_table_data(d, true, 1000, 0, table);
}

std::string param_name(uint64_t id, const Model &m)
{
    vzf::Rec r = vzf::rec_basic(m.product, 2, 320, 240, 4096, k12, 0);
    r.device[1] = vzf::prop_int("VZ_DEV_ID", id);
    const std::string path = vzf::lib_start() + "probe.oni";
    vzf::check(vzf::write_rec(path, r), "probe recording");
    vezor_dev_t *dev = vezor_dev_open_by_uri(("file://" + path).c_str());
    vzf::check(dev != nullptr, "probe opens");
    char name[512];
    vzf::check(vz_priv_get_param_absolute_name(dev, name, sizeof name) != nullptr, "param name");
    vezor_dev_close(dev);
    unlink(path.c_str());
    return name;
}

void write_calibrations()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    vzt::CalibFileBuilder full;
    full.block(3, drnu_table(k12, 320, 240));
    full.block(3, drnu_table(k24, 320, 240));
    vzt::TempDesc td;
    td.freq = k12;
    full.block(6, vzt::temp_coef_data(td, {5.0f, 5.0f, 1.0f, 1.0f, 0.5f, 0.0f}));
    full.write(param_name(kIds[0], kModels[0]));
    vzt::CalibFileBuilder small;
    small.block(3, drnu_table(k12, 4, 2));
    small.write(param_name(kIds[1], kModels[0]));
    unlink(param_name(kIds[2], kModels[0]).c_str());
}

uint32_t rd32(const uint8_t *b) { return b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24; }
uint16_t rd16(const uint8_t *b) { return (uint16_t)(b[0] | b[1] << 8); }

void check_state(epc_priv_t *p, vezor_drv_t *drv)
{
    if (p->calib_mounted)
        vzf::check(epc_calc_calib_match(drv), "mounted calibration is that of the frequency and ROI");
    if (p->mod_freq >= kMinFreq)
        vzf::check(p->range_mm == (uint32_t)(149896216576.0f / (float)p->mod_freq),
                   "range of the frequency");
}

void decode(vezor_dev_t *dev, epc_priv_t *p, const uint8_t *args)
{
    const uint32_t w = p->width, h = p->height;
    const uint64_t n = (uint64_t)w * h;
    if (n == 0 || n > vzf::kMaxPixels)
        return;
    vezor_frame_info_t fi;
    memset(&fi, 0, sizeof fi);
    fi.frame_format = 2; // four DCS planes
    fi.width = w;
    fi.height = h;
    fi.frame_size = (uint32_t)(4 * n * 2);
    fi.temp0 = (int16_t)rd16(args);
    fi.temp1 = (int16_t)rd16(args + 2);
    vzf::Exact<uint16_t> raw(4 * n);
    uint32_t x = rd32(args + 4) | 1;
    for (uint64_t i = 0; i < 4 * n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        raw.p[i] = (uint16_t)(x & 0x0FFF);
    }
    vzf::Exact<uint16_t> dist(n), gray(n);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(raw.p);
    const int rd = vezor_frame_get_dist_u16(dev, dist.p, (int)n, bytes, fi.frame_size, &fi);
    const int rg = vezor_frame_get_gray_u16(dev, gray.p, (int)n, bytes, fi.frame_size, &fi);
    vzf::check((rd == 0 || rd == (int)n) && (rg == 0 || rg == (int)n), "whole image or nothing");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput || size < 6)
        return 0;
    vzf::lib_start();
    write_calibrations();
    // An exact-size copy, so an overread of the input shows.
    vzf::Exact<uint8_t> in(size);
    memcpy(in.p, data, size);
    const Model &m = kModels[in.p[0] % 3];
    const uint64_t id = kIds[in.p[1] % 3];
    uint32_t f0 = rd32(in.p + 2);
    if (f0 < kMinFreq)
        f0 = 0;

    vzf::Rec r = vzf::rec_basic(m.product, 2, 320, 240, 4096, f0, 0);
    r.device[1] = vzf::prop_int("VZ_DEV_ID", id);
    r.frames.push_back(std::vector<uint8_t>(4096, 0x22));
    const std::string path = vzf::lib_start() + "in.oni";
    vzf::check(vzf::write_rec(path, r), "recording");
    vezor_dev_t *dev = vezor_dev_open_by_uri(("file://" + path).c_str());
    vzf::check(dev != nullptr, "EPC replay opens");
    vezor_drv_t *drv = &vezor_drv_table[m.row];
    epc_priv_t *p = epc_priv_of(drv);
    vzf::check(p != nullptr, "driver state");
    check_state(p, drv);

    for (size_t at = 6, k = 0; at + kStep <= size && k < kMaxSteps; at += kStep, k++) {
        const uint8_t *s = in.p + at;
        vezor_param_item_t it;
        memset(&it, 0, sizeof it);
        switch (s[0] % 3) {
        case 0:
            it.param_id = PARAM_ROI;
            it.param_val_len = sizeof it.param_val.roi;
            it.param_val.roi.srow = rd16(s + 1);
            it.param_val.roi.erow = rd16(s + 3);
            it.param_val.roi.scol = rd16(s + 5);
            it.param_val.roi.ecol = rd16(s + 7);
            it.param_val.roi.binning = s[9];
            vezor_param_batch_set(dev, &it, 1);
            break;
        case 1: {
            static const uint32_t kCalibrated[4] = {k12, k24, 0, 36000000};
            uint32_t f = (s[1] & 0x80) ? kCalibrated[s[2] % 4] : rd32(s + 1);
            if (f != 0 && f < kMinFreq)
                f = kMinFreq;
            it.param_id = PARAM_MOD_FREQ;
            it.param_val_len = sizeof it.param_val.mod_freq;
            it.param_val.mod_freq = f;
            vezor_param_batch_set(dev, &it, 1);
            break;
        }
        default:
            decode(dev, p, s + 1);
            break;
        }
        check_state(p, drv);
    }
    vezor_dev_close(dev);
    unlink(path.c_str());
    return 0;
}
