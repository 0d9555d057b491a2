// Sends the library's default log to a temporary file for the lifetime of
// the object (console off, every level), so tests can check the lines that
// bad input must produce.
#ifndef VZT_LOG_CAPTURE_H
#define VZT_LOG_CAPTURE_H

#include <string>

#include "vz_test_util.h"

namespace vzt {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text() const;                     // everything logged so far
    bool has(const std::string &needle) const;    // a line contains it
    bool has_error() const;                       // an ERROR line was written

private:
    TempDir dir_;
    std::string path_;
};

} // namespace vzt

#endif
