// The sample captures of the main job and the examples: recordings of a
// known scene (a wall with a box in front of it) made by the scene
// synthesizer for an EPC and an IMX570 camera with a known error, with the
// calibration that undoes that error embedded, laid out as a capture
// recording is. Deterministic: the same files every time.
#ifndef VZT_SAMPLE_CAPTURE_H
#define VZT_SAMPLE_CAPTURE_H

#include <string>

namespace vzt {

// What decoding a sample must give. The box covers the middle half of the
// image in each direction, so the centre window (the middle quarter) sees
// only the box; the wall fills the rest.
struct SampleTruth {
    std::string camera;  // "EPC" or "IMX570"
    unsigned frames = 0; // recorded frames
    unsigned width = 0, height = 0;
    double box_mm = 0;    // true distance of the box, what the centre window sees
    double wall_mm = 0;   // true distance of the wall
    double budget_mm = 0; // largest error of the decoded centre mean (physics, see the .cpp)
};

// Writes the recording to 'path'; false when the writer refused something.
bool write_sample_epc(const std::string &path, SampleTruth *truth);
bool write_sample_imx570(const std::string &path, SampleTruth *truth);

} // namespace vzt

#endif
