/*
 * Routes standard output into a file in a private temporary directory for the object's lifetime,
 * sets the default log's console level, and reads that file back. text, take and has flush
 * standard output first so buffered lines reach the file. The destructor undoes the log set-up
 * before it ends the redirection.
 */
#include "log_capture.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/vz_log.h"

namespace vzt {

LogCapture::LogCapture(int level)
    : path_(dir_.file("log.txt")), fd_(-1), redirect_(nullptr), own_init_(false), old_level_(0),
      old_flush_(0)
{
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Pending output is flushed first so nothing written before the capture lands in the file.
    std::fflush(stdout);
    redirect_ = new StdoutTo(fd_);
    vz_log_ctx_t *ctx = vz_log_default();
    // Started behind the redirection, so that the log sees no terminal.
    if (!__atomic_load_n(&ctx->inited, __ATOMIC_ACQUIRE)) {
        vz_log_init(ctx, nullptr, "VZ");
        own_init_ = true;
    }
    // Level and flush of output 0 are saved so the destructor can put them back when the log was
    // already running.
    old_level_ = __atomic_load_n(&ctx->level[0], __ATOMIC_RELAXED);
    old_flush_ = __atomic_load_n(&ctx->flush[0], __ATOMIC_RELAXED);
    vz_log_cfg(ctx, 0, (uint32_t)level, 1);
}

LogCapture::~LogCapture()
{
    vz_log_ctx_t *ctx = vz_log_default();
    if (own_init_)
        vz_log_uninit(ctx);
    else
        vz_log_cfg(ctx, 0, old_level_, old_flush_);
    // The log is ended or restored before the redirection goes, so anything it writes meanwhile
    // still lands in the file.
    delete redirect_;
    close(fd_);
}

std::string LogCapture::text() const
{
    std::fflush(stdout);
    return read_file(path_);
}

std::string LogCapture::take()
{
    std::string all = text();
    std::string out = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return out;
}

bool LogCapture::has(const std::string &needle) const
{
    return text().find(needle) != std::string::npos;
}

bool LogCapture::has_error() const
{
    return has("[ERR]");
}

unsigned log_tid_of(const std::string &log, const std::string &needle)
{
    const size_t at = log.find(needle);
    if (at == std::string::npos)
        return 0;
    // A line opens with "YYYYMMDD HH:MM:SS.mmm[tid][TAG]".
    const size_t bol = log.rfind('\n', at);
    // For a line ending "00.000[4711][VZ] msg", the first '[' after the line start opens the id
    // and strtoul stops at ']', giving 4711; a '[' found only after the needle gives 0.
    const size_t open = log.find('[', bol == std::string::npos ? 0 : bol + 1);
    if (open == std::string::npos || open > at)
        return 0;
    return (unsigned)std::strtoul(log.c_str() + open + 1, nullptr, 10);
}

unsigned this_tid() { return static_cast<unsigned>(syscall(SYS_gettid)); }

} // namespace vzt
