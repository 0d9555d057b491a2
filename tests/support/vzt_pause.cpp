/*
 * Routes the library's capture pause callback through one global pointer to the live PauseGate,
 * which holds a thread at an armed (point, device) pair. The test arms a pair, waits with
 * wait_held until a thread is parked there, then calls release; destruction frees any held thread.
 */
#include "vzt_pause.h"

#include "core/vz_cap.h"
#include "vzt_sync.h"

namespace vzt {

namespace {

// Null outside a gate's lifetime, so the hook then does nothing.
PauseGate *g_gate = nullptr;

} // namespace

PauseGate::PauseGate()
{
    g_gate = this;
    vz_cap_set_pause_for_test(&PauseGate::hook);
}

PauseGate::~PauseGate()
{
    {
        std::lock_guard<std::mutex> g(m_);
        closing_ = true;
        cv_.notify_all();
    }
    vz_cap_set_pause_for_test(nullptr);
    g_gate = nullptr;
}

void PauseGate::hook(int point, vezor_dev_t *dev)
{
    if (PauseGate *g = g_gate)
        g->reached(point, dev);
}

void PauseGate::reached(int point, const vezor_dev_t *dev)
{
    std::unique_lock<std::mutex> g(m_);
    // Erasing the key consumes the arm, so one arm holds only one arrival.
    if (closing_ || armed_.erase(Key(point, dev)) == 0)
        return;
    held_.insert(point);
    cv_.notify_all();
    // A test that never lets the thread go has failed; the thread goes on.
    wait_until(cv_, g, [&] { return closing_ || released_.count(point) > 0; },
               "the test to release a thread held at a pause point");
    // Clearing both lets the same point be armed and held again.
    released_.erase(point);
    held_.erase(point);
}

void PauseGate::arm(int point, const vezor_dev_t *dev)
{
    std::lock_guard<std::mutex> g(m_);
    armed_.insert(Key(point, dev));
}

bool PauseGate::wait_held(int point)
{
    std::unique_lock<std::mutex> g(m_);
    return wait_until(cv_, g, [&] { return held_.count(point) > 0; },
                      "a thread to reach its pause point");
}

void PauseGate::release(int point)
{
    std::lock_guard<std::mutex> g(m_);
    released_.insert(point);
    cv_.notify_all();
}

} // namespace vzt
