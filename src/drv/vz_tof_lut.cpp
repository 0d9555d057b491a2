// The phase kernels' sine and arctangent tables, built once from their rules.
#include "vz_tof_lut.h"

#include "base/vz_util.h"

#include <charconv>
#include <cmath>

namespace {

struct tof_luts {
    float sin_lut[VZ_TOF_SIN_LUT_NUM];
    uint16_t atan_lut[VZ_TOF_ATAN_LUT_NUM + 1];
    uint32_t atan_lut32[VZ_TOF_ATAN_LUT_NUM];

    tof_luts()
    {
        for (int i = 0; i < VZ_TOF_SIN_LUT_NUM; i++) {
            // The table the tools print is the text "%f" of the float sine,
            // read back as a float. to_chars / from_chars give exactly that
            // text and that reading, whatever the process locale.
            const float s = (float)std::sin(((double)i + (double)i) * M_PI / VZ_TOF_SIN_LUT_NUM);
            char txt[32];
            const auto w = std::to_chars(txt, txt + sizeof txt, (double)s,
                                         std::chars_format::fixed, 6);
            float back = 0.0f;
            std::from_chars(txt, w.ptr, back);
            sin_lut[i] = back;
        }
        for (int i = 0; i < VZ_TOF_ATAN_LUT_NUM; i++) {
            const double a = std::atan2((double)i, (double)(VZ_TOF_ATAN_LUT_NUM - 1)) * 32768.0 /
                             (2.0 * M_PI);
            atan_lut[i] = (uint16_t)std::lround(a);
            atan_lut32[i] = atan_lut[i];
        }
        atan_lut[VZ_TOF_ATAN_LUT_NUM] = atan_lut[VZ_TOF_ATAN_LUT_NUM - 1];
    }
};

const tof_luts &luts()
{
    static const tof_luts t;
    return t;
}

} // namespace

extern "C" {

const float *vz_tof_sin_lut(void)
{
    return luts().sin_lut;
}

const uint16_t *vz_tof_atan_lut(void)
{
    return luts().atan_lut;
}

const uint32_t *vz_tof_atan_lut32(void)
{
    return luts().atan_lut32;
}

} // extern "C"

extern "C" uint32_t vz_tof_info_hash(const vezor_frame_info_t *info)
{
    if (!info)
        return 0;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(info);
    uint32_t c = 0, s = 0;
    for (size_t i = 0; i + 1 < sizeof *info; i += 2) {
        c += vz_rd_u16le(b + i);
        s += c;
    }
    return (c % 65535u) | ((s + s / 65535u) << 16);
}
