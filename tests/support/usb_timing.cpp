/*
 * Helpers for the USB tests: elapsed time on the steady clock, a named thread's CPU time read from
 * /proc, a throughput and CPU-per-MB measurement built on both, and seeded random bytes and
 * frames.
 */
#include "usb_timing.h"

#include <dirent.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace vzt {

double secs_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double thread_cpu(const char *name)
{
    // Stays -1 when no thread under /proc/self/task has the name; when several share it, the last
    // one read wins.
    double s = -1;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm, stat;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != name)
            continue;
        std::getline(std::ifstream(base + "/stat"), stat);
        // The thread's name in field 2 may hold spaces or ')', so parsing starts two bytes past
        // the last ')', which makes the first token field 3.
        std::istringstream f(stat.substr(stat.rfind(')') + 2));
        std::string tok;
        unsigned long ut = 0, st = 0;
        for (int i = 3; i <= 15 && f >> tok; i++) {
            if (i == 14)
                ut = std::stoul(tok);
            if (i == 15)
                st = std::stoul(tok);
        }
        // Fields 14 and 15 are user and system time in clock ticks; with 100 ticks per second, 250
        // + 50 ticks give 3.0 s.
        s = (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
    }
    if (d)
        closedir(d);
    return s;
}

Rate measure(const char *thread, double secs, const std::function<uint64_t()> &count,
             const std::function<void()> &work)
{
    const uint64_t b0 = count();
    const double c0 = thread_cpu(thread);
    const auto t0 = Clock::now();
    if (work) {
        while (secs_since(t0) < secs)
            work();
    } else {
        usleep((useconds_t)(secs * 1e6));
    }
    const double c1 = thread_cpu(thread), s = secs_since(t0);
    const double mb = (double)(count() - b0) / 1e6;
    // Example: 50 MB counted over 2 s is 25 MB/s, and 0.1 s of thread CPU then gives 2 ms per MB;
    // no bytes gives a CPU figure of 0.
    return {mb / s, mb > 0 ? (c1 - c0) * 1e3 / mb : 0.0};
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto &b : v)
        b = (uint8_t)rng();
    return v;
}

emucam::Frame random_frame(uint16_t w, uint16_t h, size_t n, uint32_t seed)
{
    emucam::Frame f;
    f.format = 3;
    // Width and height go into info[0..3] low byte first, so a width of 320 is stored as 0x40,
    // 0x01.
    f.info[0] = (uint8_t)w, f.info[1] = (uint8_t)(w >> 8);
    f.info[2] = (uint8_t)h, f.info[3] = (uint8_t)(h >> 8);
    f.data = random_bytes(n, seed);
    return f;
}

} // namespace vzt
