// Flags and results that threads of a test hand each other, waited for with
// a bound that only a hang reaches: a test waits for the event it checks,
// never for a time to pass.
#ifndef VZT_SYNC_H
#define VZT_SYNC_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vzt {

// A bound that only a hang reaches.
constexpr auto k_hang = std::chrono::seconds(60);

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

} // namespace vzt

#endif
