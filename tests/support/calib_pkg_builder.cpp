/*
 * Builds and reads back calibration packages. calib_package puts an 18-byte header in front of the
 * data and pads it, py_zip makes the zipped form through a Python process, and read_bytes loads
 * whole files.
 */
#include "calib_pkg_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vzt {

// A path that cannot be opened gives an empty buffer.
Buf read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Buf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Buf calib_package(const Buf &data, uint8_t flag, uint32_t ts, uint32_t id)
{
    LE h;
    const size_t whole = 18 + data.size();
    // The header plus data is rounded up to whole frames. For example, 1000 data bytes make 1018,
    // padded to 153600, while 153583 make 153601, padded to 307200.
    const size_t fsize = (whole + 153599) / 153600 * 153600;
    h.u8(1).u8(flag).u32(id).u32(ts).u32((uint32_t)fsize).u32((uint32_t)data.size());
    Buf b = h.b;
    b.insert(b.end(), data.begin(), data.end());
    b.resize(fsize, 0x01);
    return b;
}

Buf py_zip(const Buf &file, const std::string &entry, const std::string &dir)
{
    const std::string src = dir + "/pyzip.src", zip = dir + "/pyzip.zip";
    write_bytes(src, file);
    const std::string cmd = "env -u LD_PRELOAD /usr/bin/python3 -c \"import sys, zipfile\n"
                            "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                            "z.write(sys.argv[2], sys.argv[3])\nz.close()\" '" +
                            zip + "' '" + src + "' '" + entry + "'";
    // A failing command only records a test failure; the code goes on and may return an empty
    // buffer.
    EXPECT_EQ(system(cmd.c_str()), 0);
    Buf z = read_bytes(zip);
    unlink(src.c_str());
    unlink(zip.c_str());
    return z;
}

} // namespace vzt
