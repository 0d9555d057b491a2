/*
 * Provides the stress run's bookkeeping: parameters from the environment, derived seeds, a
 * watchdog that aborts on a hung call, and thread-safe counters of calls and failures. Worker
 * threads mark each call in their own slot with Watchdog::enter, optionally step, then leave. A
 * background thread inspects those slots every second. Tally sums each call kind's outcomes and
 * time. Findings collects failure lines, grouped by the text before their first colon. Both the
 * hang report and the failure output carry the seed so the run can be repeated.
 */
#include "stress_run.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vzt {

namespace {

int64_t now_ms()
{
    // A monotonic clock, so the watchdog's ages are not moved by wall-clock changes.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A number from the environment, or 'dflt' when unset or not a number.
template <class T> T env_num(const char *name, T dflt)
{
    const char *v = std::getenv(name);
    if (!v || !*v)
        return dflt;
    char *end = nullptr;
    const double d = std::strtod(v, &end);
    // Rejects unparsed text, trailing characters and negatives. The accepted double is then
    // truncated to T, so 2.9 threads becomes 2.
    if (end == v || *end || d < 0) {
        std::fprintf(stderr, "%s=%s is not a number: %g used\n", name, v, (double)dflt);
        return dflt;
    }
    return (T)d;
}

constexpr size_t k_printed = 20; // failures printed as they happen
constexpr size_t k_kept = 12;    // failures kept for the verdict

} // namespace

StressParams StressParams::from_env(uint64_t seed, unsigned rounds, unsigned threads)
{
    StressParams p;
    const char *s = std::getenv("VZ_STRESS_SEED");
    // Base 0 accepts the seed in decimal, hex with 0x, or octal with a leading 0.
    p.seed = s && *s ? std::strtoull(s, nullptr, 0) : seed;
    p.rounds = env_num<unsigned>("VZ_STRESS_ROUNDS", rounds);
    // A default of 0 seconds makes describe() report a run bounded by rounds.
    p.seconds = env_num<double>("VZ_STRESS_SECONDS", 0.0);
    p.threads = env_num<unsigned>("VZ_STRESS_THREADS", threads);
    if (p.threads < 1)
        p.threads = 1;
    return p;
}

std::string StressParams::describe() const
{
    std::ostringstream o;
    o << "VZ_STRESS_SEED=" << seed << " VZ_STRESS_THREADS=" << threads;
    if (seconds > 0)
        o << " VZ_STRESS_SECONDS=" << seconds;
    else
        o << " VZ_STRESS_ROUNDS=" << rounds;
    return o.str();
}

uint64_t stress_seed(uint64_t run, uint64_t a, uint64_t b, uint64_t c)
{
    // Chains one generator per value, each seeded from the previous output mixed with that value,
    // so equal inputs always give equal seeds.
    Rng r(run);
    uint64_t s = r.next();
    for (uint64_t v : {a, b, c}) {
        Rng m(s ^ (v * 0xD6E8FEB86659FD93ull + 1));
        s = m.next();
    }
    return s;
}

Watchdog::Watchdog(unsigned slots, std::chrono::seconds limit, uint64_t seed)
    : slots_(new Slot[slots]), n_(slots), limit_(limit), seed_(seed), t_([this] { watch(); })
{
}

Watchdog::~Watchdog()
{
    {
        // stop_ is set under the mutex so watch() cannot miss it between its test and its wait.
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
        cv_.notify_all();
    }
    t_.join();
}

void Watchdog::enter(unsigned slot, const char *who, const char *what)
{
    Slot &s = slots_[slot];
    s.who = who;
    s.what = what;
    // Clears the previous call's step so a report shows only this call's.
    s.step = nullptr;
    s.since_ms = now_ms();
}

void Watchdog::step(unsigned slot, const char *step) { slots_[slot].step = step; }

// A since_ms of 0 marks the slot idle, and watch() skips it.
void Watchdog::leave(unsigned slot) { slots_[slot].since_ms = 0; }

void Watchdog::report(unsigned hung, int64_t now) const
{
    auto line = [&](unsigned i, int64_t since) {
        const char *st = slots_[i].step.load();
        std::fprintf(stderr, "  %s in %s%s%s for %" PRId64 " s\n", slots_[i].who.load(),
                     slots_[i].what.load(), st ? ": " : "", st ? st : "", (now - since) / 1000);
    };
    std::fprintf(stderr, "\nHANG (limit %d s): a call that never returns.\n", (int)limit_.count());
    line(hung, slots_[hung].since_ms);
    std::fprintf(stderr, "Other threads inside a call:\n");
    for (unsigned i = 0; i < n_; i++) {
        const int64_t since = slots_[i].since_ms;
        if (i != hung && since != 0)
            line(i, since);
    }
    std::fprintf(stderr, "Replay with VZ_STRESS_SEED=%" PRIu64 "\n", seed_);
    std::fflush(stderr);
}

void Watchdog::watch()
{
    std::unique_lock<std::mutex> g(m_);
    // Wakes every second, or at once when stop_ is set, which ends the loop.
    while (!cv_.wait_for(g, std::chrono::seconds(1), [this] { return stop_; })) {
        const int64_t now = now_ms();
        for (unsigned i = 0; i < n_; i++) {
            const int64_t since = slots_[i].since_ms;
            // A slot is hung once its call has lasted the limit or longer.
            if (since == 0 || now - since < (int64_t)limit_.count() * 1000)
                continue;
            report(i, now);
            // The first hung slot found ends the process after a report that also lists the other
            // busy slots.
            std::abort();
        }
    }
}

void Tally::add(const std::string &kind, bool ok, double seconds)
{
    std::lock_guard<std::mutex> g(m_);
    Row &r = rows_[kind];
    r.calls++;
    // The bool adds 1 on success and 0 otherwise.
    r.ok += ok;
    r.seconds += seconds;
}

uint64_t Tally::total() const
{
    std::lock_guard<std::mutex> g(m_);
    uint64_t n = 0;
    for (const auto &r : rows_)
        n += r.second.calls;
    return n;
}

std::string Tally::table() const
{
    std::lock_guard<std::mutex> g(m_);
    std::ostringstream o;
    char line[128];
    std::snprintf(line, sizeof line, "  %-26s %10s %10s %6s %10s\n", "call", "made", "succeeded",
                  "%", "seconds");
    o << line;
    for (const auto &r : rows_) {
        const Row &w = r.second;
        std::snprintf(line, sizeof line, "  %-26s %10" PRIu64 " %10" PRIu64 " %6.1f %10.1f\n",
                      r.first.c_str(), w.calls, w.ok, w.calls ? 100.0 * w.ok / w.calls : 0.0,
                      w.seconds);
        o << line;
    }
    return o.str();
}

void Findings::add(const std::string &where, const std::string &what)
{
    const std::string line = where + ": " + what;
    std::lock_guard<std::mutex> g(m_);
    n_++;
    // The kind is the text of what before its first colon, matching the checkers' "kind: detail"
    // form. Without a colon, the whole text is the kind.
    by_kind_[what.substr(0, what.find(':'))]++;
    // Only the first 20 failures are printed and the first 12 kept, but n_ and by_kind_ count them
    // all.
    if (n_ <= k_printed)
        std::fprintf(stderr, "STRESS FAILURE (VZ_STRESS_SEED=%" PRIu64 ") %s\n", seed_, line.c_str());
    if (first_.size() < k_kept)
        first_.push_back(line);
}

size_t Findings::count() const
{
    std::lock_guard<std::mutex> g(m_);
    return n_;
}

std::string Findings::summary() const
{
    std::lock_guard<std::mutex> g(m_);
    std::ostringstream o;
    o << n_ << " failures (VZ_STRESS_SEED=" << seed_ << ")\n";
    for (const auto &k : by_kind_)
        o << "  " << k.second << " x " << k.first << "\n";
    o << "first ones:\n";
    for (const auto &l : first_)
        o << "  " << l << "\n";
    return o.str();
}

} // namespace vzt
