// Builds recordings for the replay-file transport with the recording
// writer, laid out as a capture recording is: a "Device" stream that holds
// only properties (identity, calibration file), then the "VZ_REPLAY" stream
// with its properties and the raw frames.
#ifndef VZT_REPLAY_REC_H
#define VZT_REPLAY_REC_H

#include <cstdint>
#include <string>
#include <vector>

#include "vezor.h"

namespace vzt {

struct ReplayProp {
    int kind; // ONI_PROP_*
    std::string name;
    std::vector<uint8_t> value; // int: 8 bytes little endian; string: with its zero byte
};

ReplayProp prop_int(const std::string &name, uint64_t v);
ReplayProp prop_str(const std::string &name, const std::string &v);
ReplayProp prop_gen(const std::string &name, const void *data, size_t n);

struct ReplayRec {
    std::vector<ReplayProp> device;         // properties of the "Device" stream
    std::string stream_name = "VZ_REPLAY";  // the frames' stream
    std::vector<ReplayProp> stream;         // its properties, before the frames
    std::vector<std::vector<uint8_t>> frames;
    // Properties written just before frame i (key i), e.g. a changed frame rate.
    std::vector<std::pair<size_t, ReplayProp>> between;
};

// Frame i of n bytes: a pattern no two frames share.
std::vector<uint8_t> replay_frame(uint32_t i, uint32_t n);

// The frame information a capture records before its frames.
vezor_frame_info_t replay_frame_info(uint32_t frame_size, uint16_t fmt, uint32_t w, uint32_t h);

// Writes the recording; false when the writer refused something.
bool write_replay(const std::string &path, const ReplayRec &rec);

// A typical recording: product, device id, fps, format, frame information
// and 'n' frames of 'size' bytes (width 8, height size / 16).
ReplayRec replay_basic(uint32_t n, uint32_t size, uint32_t fps);

} // namespace vzt

#endif
