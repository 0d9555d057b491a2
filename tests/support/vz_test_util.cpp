/*
 * Process-level helpers for the test binaries: heap and address-space measurement, temporary
 * directories and file reading, redirection of fd 1 to capture standard output, and a launcher
 * that starts several thread bodies at the same moment. TempDir gives stdout_of its file, and
 * StdoutTo is scoped inside it so output is flushed and fd 1 restored before the file is read.
 */
#include "vz_test_util.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "vzt_sync.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VZT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VZT_SANITIZED 1
#endif
#endif
#ifdef VZT_SANITIZED
// The sanitizer runtimes' own count (GCC ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace vzt {

size_t heap_in_use()
{
#ifdef VZT_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    // Bytes in use in the malloc arenas plus bytes in blocks served by mmap; freed-but-cached
    // memory is not counted.
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp replaces the six X's in place and creates the
    // directory with mode 0700.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vztest.XXXXXX";
    char *p = mkdtemp(tmpl.data());
    if (!p)
        std::abort();
    path_ = p;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

StdoutTo::StdoutTo(int fd)
{
    // Flushed before fd 1 is swapped so output buffered earlier still goes to the old target.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
}

StdoutTo::~StdoutTo()
{
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
}

std::string stdout_of(const std::function<void()> &body)
{
    TempDir dir;
    std::string path = dir.file("stdout.txt");
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    {
        // The scope ends before close and read_file, so the destructor's flush and restore happen
        // first and every byte written by the body is in the file.
        StdoutTo redirect(fd);
        body();
    }
    close(fd);
    return read_file(path);
}

void run_together(const std::vector<std::function<void()>> &bodies)
{
    std::atomic<size_t> ready{0};
    // Joined without a bound of their own: a body's work may take long on a
    // loaded machine, and the calls that could hang in it are bounded.
    std::vector<std::thread> th;
    for (const auto &b : bodies)
        th.emplace_back([&ready, &bodies, &b] {
            // Each thread counts itself, then spins until the count reaches the number of bodies;
            // no body starts before the last thread exists.
            ready++;
            spin_until([&] { return ready.load() >= bodies.size(); },
                       "every thread of run_together to start");
            b();
        });
    for (auto &t : th)
        t.join();
}

bool cap_address_space(size_t extra)
{
#ifdef VZT_SANITIZED
    (void)extra;
    return false;
#else
    // The first field of /proc/self/statm is the total mapped size in pages; a failed read leaves
    // the limit untouched.
    unsigned long pages = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    bool ok = f && std::fscanf(f, "%lu", &pages) == 1;
    if (f)
        std::fclose(f);
    if (!ok)
        return false;
    rlimit lim;
    getrlimit(RLIMIT_AS, &lim);
    // Only the soft limit changes; the hard limit read by getrlimit is passed back as is. Example:
    // 50000 pages of 4096 bytes with 1 MiB extra caps at 205,848,576 bytes.
    lim.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (rlim_t)extra;
    return setrlimit(RLIMIT_AS, &lim) == 0;
#endif
}

} // namespace vzt
