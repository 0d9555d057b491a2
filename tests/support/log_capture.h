// Captures what the library logs to the console while the object lives
// (standard output goes to a temporary file), at the given console level.
// The rest of the log's set-up is left as it was; when nothing has started
// the default log yet, the capture starts it and ends it again.
#ifndef VZT_LOG_CAPTURE_H
#define VZT_LOG_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "vezor.h"
#include "vz_test_util.h"

namespace vzt {

class LogCapture {
public:
    explicit LogCapture(int level = LOG_LEVEL_TRACE);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text() const;                     // everything logged so far
    std::string take();                           // what was logged since the last take
    bool has(const std::string &needle) const;    // a line contains it
    bool has_error() const;                       // an ERROR line was written

private:
    TempDir dir_;
    std::string path_;
    int fd_;
    StdoutTo *redirect_;
    bool own_init_;
    uint32_t old_level_;
    uint8_t old_flush_;
    size_t seen_ = 0;
};

// The kernel thread id that the first log line containing 'needle' names
// (every line carries its writer's), or 0 when no line has it.
unsigned log_tid_of(const std::string &log, const std::string &needle);
// The calling thread's kernel id, as log lines name it.
unsigned this_tid();

} // namespace vzt

#endif
