// The machinery of a seeded random stress run: its parameters from the
// environment, one PRNG stream per thread and round derived from the run's
// seed (a failing seed replays the same calls, whatever the interleaving),
// a watchdog that aborts with the seed when a call never returns, the
// per-kind call counts, and the failures found, each tagged with where it
// happened.
#ifndef VZT_STRESS_RUN_H
#define VZT_STRESS_RUN_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vzt {

// VZ_STRESS_SEED, VZ_STRESS_ROUNDS (calls per thread), VZ_STRESS_SECONDS
// (when set, the run lasts that long instead of a number of rounds) and
// VZ_STRESS_THREADS (threads per device).
struct StressParams {
    uint64_t seed;
    unsigned rounds;
    double seconds; // 0: by rounds
    unsigned threads;
    static StressParams from_env(uint64_t seed, unsigned rounds, unsigned threads);
    std::string describe() const;
};

// splitmix64: small, fast, and every seed gives a good stream.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next()
    {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n - 1 (n > 0).
    uint32_t below(uint32_t n) { return (uint32_t)(next() % n); }
    // lo .. hi inclusive.
    int32_t in(int32_t lo, int32_t hi) { return lo + (int32_t)below((uint32_t)(hi - lo + 1)); }
    bool percent(unsigned p) { return below(100) < p; }
    template <class T, size_t N> const T &pick(const T (&a)[N]) { return a[below((uint32_t)N)]; }
    template <class T> const T &pick(const std::vector<T> &v) { return v[below((uint32_t)v.size())]; }

private:
    uint64_t s_;
};

// The seed of a stream: the run's seed and up to three indices (device,
// thread, round) mixed so that neighbouring indices give unrelated streams.
uint64_t stress_seed(uint64_t run, uint64_t a, uint64_t b = 0, uint64_t c = 0);

// What every thread is doing, watched from a thread of its own: a call
// that outlasts the limit can only be a hang, and the process is aborted
// with the place and the seed to replay it with, and what every other busy
// thread was doing then (a hang is mostly threads waiting for each other).
class Watchdog {
public:
    Watchdog(unsigned slots, std::chrono::seconds limit, uint64_t seed);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;
    // Slot i is its thread's alone; 'who' and 'what' must outlive the call.
    void enter(unsigned slot, const char *who, const char *what);
    // The step of the call the slot's thread is in now (a callback's close,
    // open or reset), until the next step or enter; 'step' must outlive it.
    void step(unsigned slot, const char *step);
    void leave(unsigned slot);

private:
    struct Slot {
        std::atomic<int64_t> since_ms{0}; // 0: idle
        std::atomic<const char *> who{nullptr}, what{nullptr}, step{nullptr};
    };
    void report(unsigned hung, int64_t now) const;
    void watch();
    std::unique_ptr<Slot[]> slots_;
    unsigned n_;
    std::chrono::seconds limit_;
    uint64_t seed_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread t_;
};

// Calls made per kind, how many of them succeeded, and the time they took.
class Tally {
public:
    void add(const std::string &kind, bool ok, double seconds = 0);
    uint64_t total() const;
    std::string table() const;

private:
    mutable std::mutex m_;
    struct Row {
        uint64_t calls = 0, ok = 0;
        double seconds = 0;
    };
    std::map<std::string, Row> rows_;
};

// Failures of the run. The first ones are printed as they happen (with the
// seed), every one is counted, and a few are kept for the test's verdict.
class Findings {
public:
    explicit Findings(uint64_t seed) : seed_(seed) {}
    void add(const std::string &where, const std::string &what);
    size_t count() const;
    std::string summary() const;

private:
    uint64_t seed_;
    mutable std::mutex m_;
    std::map<std::string, size_t> by_kind_; // 'what' up to its first ':'
    std::vector<std::string> first_;
    size_t n_ = 0;
};

} // namespace vzt

#endif
