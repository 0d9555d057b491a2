// The sample captures of the main job and the examples: recordings of a
// known scene (a box standing on the floor in front of a wall, as geometry
// seen through the lens the calibration carries) made by the scene
// synthesizer for an EPC and an IMX570 camera with a known error, with the
// calibration that undoes that error embedded, laid out as a capture
// recording is. Deterministic: the same files every time.
#ifndef VZT_SAMPLE_CAPTURE_H
#define VZT_SAMPLE_CAPTURE_H

#include <cstdint>
#include <string>

namespace vzt {

// A flat surface of the scene facing the camera, and what a plane fitted
// to the last frame's point cloud over a window of it must give.
struct PlaneTruth {
    double depth_mm = 0;  // its depth (distance along the optical axis), the same everywhere
    double within_mm = 0; // largest error of the fitted plane's depth at the middle of its points
    double rms_mm = 0;    // largest RMS distance of the points from the fitted plane
};

// What decoding a sample must give. Both surfaces face the camera; the box's
// front face covers the middle half of the image in each direction, so the
// centre window (the middle quarter) sees only the box, and the top band
// (the top eighth of the rows) only the wall. The floor runs from the box's
// foot to the wall. Budgets come from physics and the decoders' integer
// steps (see the .cpp).
struct SampleTruth {
    std::string camera;  // "EPC" or "IMX570"
    unsigned frames = 0; // recorded frames
    unsigned width = 0, height = 0;
    double centre_mm = 0; // mean true distance (ray length) of the centre window's pixels
    double budget_mm = 0; // largest error of their decoded mean over all frames
    PlaneTruth box;       // the box's front face, over the centre window
    PlaneTruth wall;      // the wall, over the top band
};

// Writes the recording to 'path'; false when the writer refused something.
bool write_sample_epc(const std::string &path, SampleTruth *truth);
bool write_sample_imx570(const std::string &path, SampleTruth *truth);

// An IMX camera of the IMX570 sample's kind under another identity and
// lens (its calibration's header carries the lens), so that two cameras of
// the driver can be told apart by their lens parameters.
struct ImxSampleLook {
    std::string product = "VZ-Q570V4-SAMPLE";
    uint64_t dev_id = (570ull << 32) | 0x57020024u; // serial 570, part 0x57, wafer 0x02, chip 0x0024
    double cx = 320.0, cy = 240.0, fx = 560.0, fy = 560.0;
};
bool write_sample_imx(const std::string &path, const ImxSampleLook &look, SampleTruth *truth);

} // namespace vzt

#endif
