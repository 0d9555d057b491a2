// Frame streams written by tests/support/stream_gen.py, a generator that
// shares no code with the library, and the frames each must yield.
#ifndef VZ_STREAM_FIXTURE_H
#define VZ_STREAM_FIXTURE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/vz_stream.h"

namespace vzt {

struct StreamFrame {
    vz_frame_desc_t desc;
    std::vector<uint8_t> data;
};

struct StreamCase {
    std::vector<uint8_t> bytes;                   // the stream
    std::vector<StreamFrame> frames;              // to be delivered, in order
    std::vector<std::array<uint32_t, 3>> plan;    // per chunk: header offset, length, meta length
};

// Runs the generator (found under the source tree src_dir) once per process.
// Scenarios: "clean", "damaged", "cache", "builder". Aborts the test binary
// when the generator fails.
const StreamCase &stream_case_in(const std::string &src_dir, const std::string &name);
#ifdef VZ_SOURCE_DIR
inline const StreamCase &stream_case(const std::string &name)
{
    return stream_case_in(VZ_SOURCE_DIR, name);
}
#endif

// Same size, index, format, format bytes and word 20.
bool same_desc(const vz_frame_desc_t &a, const vz_frame_desc_t &b);

} // namespace vzt

#endif
