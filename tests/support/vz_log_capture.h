// Sends the default log context to a file for the lifetime of the object,
// console silenced, so a test can check the ERROR lines a call wrote.
#ifndef VZ_LOG_CAPTURE_H
#define VZ_LOG_CAPTURE_H

#include <string>

#include "core/vz_log.h"
#include "vz_test_util.h"

namespace vzt {

class LogCapture {
public:
    LogCapture() : path_(dir_.file("log.txt"))
    {
        vz_log_init(nullptr, path_.c_str(), "T");
        vz_log_cfg(nullptr, 0, LOG_LEVEL_NONE, 0);
        vz_log_cfg(nullptr, 1, LOG_LEVEL_DEBUG, 1);
    }
    ~LogCapture() { vz_log_uninit(nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text() const { return read_file(path_); }
    bool has(const std::string &s) const { return text().find(s) != std::string::npos; }

private:
    TempDir dir_;
    std::string path_;
};

} // namespace vzt

#endif
