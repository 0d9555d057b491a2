// Calibration packages as a camera keeps them, built by hand: the 18-byte
// header (valid, flag, id, time stamp, whole size, data size), the data,
// 0x01 up to whole 153600-byte frames; zipped data made by Python's
// zipfile, never by the library.
#ifndef VZT_CALIB_PKG_BUILDER_H
#define VZT_CALIB_PKG_BUILDER_H

#include <cstdint>
#include <string>

#include "calib_file_builder.h"

namespace vzt {

// flag 1: 'data' is a zip archive.
Buf calib_package(const Buf &data, uint8_t flag, uint32_t ts = 1700000001, uint32_t id = 5);
// 'file' zipped (deflate) by Python's zipfile under 'entry'; 'dir' is a
// scratch folder. Python runs without the test's preloads.
Buf py_zip(const Buf &file, const std::string &entry, const std::string &dir);
Buf read_bytes(const std::string &path);

} // namespace vzt

#endif
