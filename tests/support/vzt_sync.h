// Flags and results that threads of a test hand each other, waited for with
// a bound that only a hang reaches: a test waits for the event it checks,
// never for a time to pass.
#ifndef VZT_SYNC_H
#define VZT_SYNC_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace vzt {

// A bound that only a hang reaches.
constexpr auto k_hang = std::chrono::seconds(60);

// Fails the running test (from any of its threads), naming what a wait gave
// up on at the hang bound.
inline void fail_hang(const char *what)
{
    ADD_FAILURE() << "waited " << k_hang.count() << " s for " << what << ": a hang";
}

// Waits on 'cv' under 'g' until 'pred' holds: false, with the test failed
// naming 'what', once the hang bound has passed.
template <class Pred>
bool wait_until(std::condition_variable &cv, std::unique_lock<std::mutex> &g, Pred pred,
                const char *what)
{
    if (cv.wait_for(g, k_hang, pred))
        return true;
    fail_hang(what);
    return false;
}

// Waits for a condition another thread sets without a condition variable (an
// atomic, a library state), yielding between looks: false, with the test
// failed naming 'what', once the hang bound has passed.
template <class Pred> bool spin_until(Pred pred, const char *what)
{
    const auto end = std::chrono::steady_clock::now() + k_hang;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            fail_hang(what);
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A flag one thread raises and others wait for, with the hang bound.
class Flag {
public:
    void raise()
    {
        std::lock_guard<std::mutex> g(m_);
        up_ = true;
        cv_.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, k_hang, [&] { return up_; });
    }
    // The same, failing the test naming 'what' at the hang bound.
    bool wait(const char *what)
    {
        std::unique_lock<std::mutex> g(m_);
        return wait_until(cv_, g, [&] { return up_; }, what);
    }
    bool up()
    {
        std::lock_guard<std::mutex> g(m_);
        return up_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool up_ = false;
};

// A thread's result, waited for with the hang bound.
template <class T> class Result {
public:
    void set(T v)
    {
        value_ = v;
        done_.raise();
    }
    bool wait() { return done_.wait(); }
    bool wait(const char *what) { return done_.wait(what); }
    T get() const { return value_; }

private:
    Flag done_;
    T value_{};
};

// 'n' threads meet: each waits, with the hang bound, until all have come.
class Meeting {
public:
    explicit Meeting(int n) : n_(n) {}
    bool meet()
    {
        std::unique_lock<std::mutex> g(m_);
        if (++in_ >= n_)
            cv_.notify_all();
        return cv_.wait_for(g, k_hang, [&] { return in_ >= n_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_, in_ = 0;
};

// A test's thread whose join is bounded, for a body that is to return soon
// once it is joined (its work done, or told to stop): one that has not
// returned within the hang bound of the join ends the process with a
// message naming it, since it still uses the test's state and joining it
// would hang the run.
class Thread {
public:
    template <class F>
    Thread(const char *what, F body)
        : what_(what), th_([this, body = std::move(body)]() mutable {
              body();
              done_.raise();
          })
    {
    }
    ~Thread() { join(); }
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;
    void join()
    {
        if (!th_.joinable())
            return;
        if (!done_.wait()) {
            std::fprintf(stderr, "%s did not return within %lld s: a hang\n", what_,
                         (long long)k_hang.count());
            std::abort();
        }
        th_.join();
    }

private:
    const char *what_;
    Flag done_;
    std::thread th_;
};

} // namespace vzt

#endif
