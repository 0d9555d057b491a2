// The emulated camera's EPC personality: a time-of-flight camera of the
// "M" family as its host sees it over USB. It reports an identity whose
// product string names the model ("EMU-M1-A"), keeps the sensor registers
// the host sets up at open (an output-mode register that reads back the
// sensor's mode after the host selects it), answers the capture parameters,
// holds a calibration package in its flash for the fetch path, and, at each
// capture start, renders the scene it looks at into raw frames with the
// scene synthesizer, under the parameters the host set: modulation
// frequency, frame format, HDR integration pair, ROI binning, frame rate and
// the board temperatures the test chose. The camera error and scene are the
// ground truth that the host's decoding is measured against.
#ifndef EMUCAM_EPC_H
#define EMUCAM_EPC_H

#include <cstdint>
#include <string>
#include <vector>

#include "calib_file_builder.h"
#include "emucam_proto.h"
#include "scene_synth.h"

namespace emucam {

// Identity values of the personality (the parameter id the host derives
// from them is epc_param_id()).
constexpr uint32_t kEpcSerial[3] = {0x00C0FFEE, 0x12345678, 0x0000ABCD};
constexpr uint16_t kEpcPart = 3, kEpcChipId = 42, kEpcWaferId = 7;
constexpr uint16_t kEpcSwVer = 140; // above the oldest firmware with a calibration package

// The register target and the sensor registers the host sets up.
constexpr uint8_t kEpcRegTarget = 1; // the camera's sensor (CAM0)
constexpr uint32_t kEpcRegModeSel = 17, kEpcRegMode = 18, kEpcModeSelValue = 250;

// The host's name for this camera's calibration file, "vezor_param_<id>.bin":
// the first serial word XOR (chip id | wafer id << 16).
uint32_t epc_param_id();

// A calibration parameter file of the camera error e: a per-pixel (DRNU)
// block for each frequency, and a temperature block for each when 'temp'.
// Its calibration time stamp (header offset 1) and package time stamp are ts.
vzt::Buf epc_param_file(const vzt::synth::CameraError &e, const std::vector<uint32_t> &freqs,
                        bool temp, uint32_t ts);

// The package the camera keeps: the 18-byte header (valid 1, flag 0, id,
// time stamp, sizes), the file, 0x01 up to whole 153600-byte frames.
vzt::Buf epc_package(const vzt::Buf &param_file, uint32_t ts);

class EpcCamera : public Camera {
public:
    // product: "EMU-M1-A", "EMU-M5-A", ...; out_mode: what the sensor's
    // output-mode register reads (2 ROI readout, 4 fixed binned 160 x 60).
    // An M5 sends the fixed binned output whatever the register reads.
    explicit EpcCamera(const std::string &product = "EMU-M1-A", uint32_t out_mode = 2);

    // ---- what the camera looks at and how it errs ----
    // A plane d(x, y) = d_mm + gx x + gy y over the full 320 x 240 sensor
    // (x, y in full-sensor pixels), amplitude amp (sample units).
    void set_plane(double d_mm, double amp, double gx = 0.0, double gy = 0.0)
    {
        d_mm_ = d_mm, amp_ = amp, gx_ = gx, gy_ = gy;
    }
    // The scene as a w x h output sees it (binned pixels sample the plane at
    // their centres, which is their mean on a plane).
    vzt::synth::Scene scene(uint32_t w, uint32_t h) const;
    vzt::synth::CameraError error; // per-pixel vectors apply to 320 x 240 only
    int16_t tcb = 350, tib = 360;  // board temperatures of the frames
    double noise = 0.0;            // sample noise (sample units)
    unsigned frames_per_start = 4; // distinct frames rendered, then repeated

    // ---- calibration kept on the device ----
    // Stores the package of a parameter file in the flash and reports its
    // header as PARAM_INFO_CALIB.
    void store_calibration(const vzt::Buf &param_file, uint32_t ts);
    // Reports no calibration (PARAM_INFO_CALIB invalid, empty flash).
    void drop_calibration();

    // ---- what the host set ----
    uint32_t mod_freq() const { return param_u32(1, 0); }
    // The frame size the sensor sends under the host's ROI and binning.
    void frame_size(uint32_t *w, uint32_t *h) const;
    // The frames of the last capture start (as rendered, before framing).
    const std::vector<vzt::synth::EpcFrame> &rendered() const { return rendered_; }
    const vzt::synth::Capture &capture() const { return cap_; }

protected:
    void on_capture_start() override;

private:
    uint32_t param_u32(uint8_t id, uint32_t dflt) const;
    bool binned_; // fixed binned 160 x 60 output, image order
    double d_mm_ = 2000.0, amp_ = 1000.0, gx_ = 0.0, gy_ = 0.0;
    std::vector<vzt::synth::EpcFrame> rendered_;
    vzt::synth::Capture cap_;
};

} // namespace emucam

#endif
