// Timing, polling and rate helpers shared by the USB tests against the
// emulated camera.
#ifndef VZT_USB_TIMING_H
#define VZT_USB_TIMING_H

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "emucam_proto.h"

namespace vzt {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0);

// Polls 'pred' under 'm' every 2 ms until it holds (true) or 'secs' pass.
template <class F> bool poll_until(std::mutex &m, F pred, double secs)
{
    const auto t0 = Clock::now();
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m);
            if (pred())
                return true;
        }
        if (secs_since(t0) > secs)
            return false;
        usleep(2000);
    }
}

// CPU time (seconds) of this process's thread with the given name; -1 when
// no thread has it.
double thread_cpu(const char *name);

struct Rate {
    double mbps, cpu_ms_per_mb;
};

// MB per second of a byte counter over 'secs' and the named thread's CPU
// per MB; 'work' runs in a loop meanwhile, or the caller sleeps without it.
Rate measure(const char *thread, double secs, const std::function<uint64_t()> &count,
             const std::function<void()> &work = {});

// A sleep that returns at once (vz_bin_set_sleep_for_test): the tests'
// data transfers do not wait.
inline void no_sleep(uint32_t) {}

// n bytes drawn from 'seed'.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);

// A frame of n bytes drawn from 'seed' whose descriptor says w x h.
emucam::Frame random_frame(uint16_t w, uint16_t h, size_t n, uint32_t seed);

} // namespace vzt

#endif
