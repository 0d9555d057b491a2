// The emulated camera's IMX570 personality: identity ("...-Q570V4-..."),
// the parameters such a camera keeps in step (the single frequency and the
// pair), the lens values it reports, and frames that carry the sensor's
// embedded meta data with the integration time. Also the calibration
// parameter file such a camera's calibration would be: a finished table per
// frequency for the full 640 x 480 sensor. Built from the published layouts
// only; shares no code with the library.
#ifndef EMUCAM_IMX_H
#define EMUCAM_IMX_H

#include <cstdint>
#include <vector>

#include "calib_file_builder.h"
#include "emucam_proto.h"

namespace emucam {

class ImxCamera : public Camera {
public:
    // product: the product string ("<vendor>-<code>-<variant>").
    explicit ImxCamera(const char *product = "EMU-Q570V4-A", uint16_t sw_ver = 230);
    // The lens values the camera keeps (cx, cy, fx, fy, d0..d4).
    void set_lens(const float v[9]);

protected:
    void on_param_set(uint8_t id) override;
};

// Parameter ids of the camera's distortion coefficients.
constexpr uint8_t kParamLensD03 = 86, kParamLensD4 = 87;

// Sensor meta data of 'size' bytes (> 587) whose register copy says
// 'intg_us' microseconds, in register layout 'version' (0x456, 0x556: at
// 367; 0x516, 0x518, 0x528: at 287; anything else: unknown to a reader).
std::vector<uint8_t> imx_meta(uint32_t size, uint32_t intg_us, uint16_t version = 0x456);

// A frame of format 'fmt' (w x h, temperatures in 0.1 degC) whose 'meta'
// leading bytes are 'meta_bytes' and whose rest is 'payload' bytes of zeros.
Frame imx_frame(uint16_t fmt, uint16_t w, uint16_t h, int16_t cb, int16_t ib,
                const std::vector<uint8_t> &meta_bytes, uint32_t payload);

} // namespace emucam

namespace vzt {

// A calibration parameter file with a finished 640 x 480 table (scale 1,
// offset 0) per frequency, in the order given, and the lens of the header
// for 640 x 480.
Buf imx_calib_file(const std::vector<uint32_t> &freqs, uint32_t pkg_ts = 1700000001,
                   double cx = 320, double fx = 500);

} // namespace vzt

#endif
