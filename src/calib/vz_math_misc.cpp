// Small median and the printers of the phase kernels' lookup tables.
#include "calib/vz_math.h"

#include <cmath>
#include <cstdio>

extern "C" {

int16_t vz_math_get_median_i16(const int16_t *v, uint8_t cnt)
{
    if (!v || cnt == 0)
        return 0;
    // At most 255 values: the flags live on the stack, so nothing can fail.
    uint8_t taken[256] = {0};
    int16_t val = 0;
    for (int round = 0; round < cnt / 2 + 1; round++) {
        int best = -1;
        int16_t lo = 32767;
        for (int i = 0; i < cnt; i++) {
            // <=: on equal values the later position wins.
            if (!taken[i] && v[i] <= lo) {
                lo = v[i];
                best = i;
            }
        }
        taken[best] = 1; // cnt/2 + 1 <= cnt rounds, so an entry is always left
        val = lo;
    }
    return val;
}

void vz_math_lut_print_arctan2(int32_t n)
{
    std::printf("#define ARCTAN2_LUT_NUM %d\n", n);
    std::printf("const uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM] = {\n");
    for (int32_t i = 0; i < n; i++) {
        const double a = std::atan2((double)i, (double)(n - 1)) * 32768.0 / (2.0 * M_PI);
        std::printf("%u, ", (unsigned)(uint16_t)(int32_t)std::round(a));
        if (i % 16 == 15)
            std::printf("\n    ");
    }
    if (n > 0 && n % 16 != 0)
        std::printf("\n");
    std::printf("};\n");
}

void vz_math_lut_print_sinf(int32_t n)
{
    std::printf("#define SIN_LUT_NUM %d\n", n);
    std::printf("const float g_sin_LUT[SIN_LUT_NUM] = {\n");
    for (int32_t i = 0; i < n; i++) {
        const float s = (float)std::sin(((double)i + (double)i) * M_PI / (double)n);
        std::printf("%f, ", (double)s);
        if (i % 16 == 15)
            std::printf("\n    ");
    }
    if (n > 0 && n % 16 != 0)
        std::printf("\n");
    std::printf("};\n");
}

} // extern "C"
