// The cameras of the random stress run and what is known of each from
// outside the library: replays of the scene synthesizer's sample captures
// (an EPC camera, an IMX570 camera, and a second camera of the IMX driver
// with another identity and lens) and an EPC camera on the emulated USB
// bus looking at a plane. For each: the values the run may set, how far a
// decoded distance may reach under any of them, the lens parameters the
// driver must report, the recorded frames (a delivered frame must be one of
// them, byte for byte), and the scene a fresh open must decode.
#ifndef VZT_STRESS_DEVICES_H
#define VZT_STRESS_DEVICES_H

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "stress_check.h"
#include "vezor.h"

namespace vzt {

class TempDir;

struct StressDevice {
    std::string name;    // "EPC replay", ...
    std::string uri;     // "file://<recording>"; empty: the emulated USB camera
    std::string product; // the code the registry picks the driver by
    bool imx = false;
    uint32_t w = 0, h = 0;       // full frame
    ImageLimits lim;
    // What the run may set.
    std::vector<uint32_t> freqs;
    std::vector<std::pair<uint32_t, uint32_t>> freq_pairs;
    std::vector<vezor_param_roi_t> rois;
    std::vector<uint32_t> formats;
    // The driver's lens for the full frame; with lens_scales, for any frame
    // a binning or ROI makes smaller (the camera sends those).
    vezor_len_param_t lens = {};
    bool lens_scales = false;
    // Hashes of the recorded frames (replays); empty: not known.
    std::unordered_set<size_t> frames;
    uint32_t n_frames = 0; // frames in the recording (replays)
    // The recording holds parameter changes between its frames.
    bool recorded_params = false;
    // The scene: the mean distance of the centre window of one frame and
    // its budget; budget 0: no scene to check.
    double centre_mm = 0, centre_budget_mm = 0;

    bool is_replay() const { return !uri.empty(); }
    // True when the bytes are one of the recorded frames (or none are known).
    bool recorded(const uint8_t *p, size_t n) const;
};

// The replays, written into 'dir' (deterministic files).
StressDevice stress_replay_epc(const TempDir &dir);
StressDevice stress_replay_imx570(const TempDir &dir);
StressDevice stress_replay_imx_other(const TempDir &dir);
// The emulated EPC camera; the caller puts a camera with these values on
// the bus (plane at usb_plane_mm, amplitude usb_amp).
constexpr double k_usb_plane_mm = 2000.0, k_usb_amp = 900.0;
StressDevice stress_usb_epc();
// A replay of the emulated camera recorded by the library itself into
// 'path' from the open device 'usb' (closed after), the frame rate, integration time and
// modulation frequency changed in the middle: the replay applies the
// recorded changes as it reaches them, and again at every rewind. Its w is
// 0 when the recording could not be made.
StressDevice stress_replay_usb_params(vezor_dev_t *usb, const std::string &path);

size_t stress_frame_hash(const uint8_t *p, size_t n);

// A fresh open's decoding: the device's settings put back to the scene's
// (the full frame, the recorded frequency and format; pixel calibration on
// where there is one), one frame taken and decoded, the centre window's mean
// against the scene. "" when it holds.
std::string stress_scene_check(vezor_dev_t *dev, const StressDevice &d);

} // namespace vzt

#endif
