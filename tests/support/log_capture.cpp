#include "log_capture.h"

#include "base/vz_log.h"

namespace vzt {

LogCapture::LogCapture() : path_(dir_.file("log.txt"))
{
    vz_log_init(vz_log_default(), path_.c_str(), "VZ");
    vz_log_cfg(vz_log_default(), 0, LOG_LEVEL_NONE, 0);
    vz_log_cfg(vz_log_default(), 1, LOG_LEVEL_TRACE, 1);
}

LogCapture::~LogCapture()
{
    vz_log_uninit(vz_log_default());
}

std::string LogCapture::text() const
{
    return read_file(path_);
}

bool LogCapture::has(const std::string &needle) const
{
    return text().find(needle) != std::string::npos;
}

bool LogCapture::has_error() const
{
    return has("[ERR]");
}

} // namespace vzt
