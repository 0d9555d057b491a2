// Holds a thread at a pause point of the capture path until the test lets
// it go, so that a test opens the window between two steps on purpose
// instead of hoping a scheduler does.
#ifndef VZT_PAUSE_H
#define VZT_PAUSE_H

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "vezor.h"

namespace vzt {

class PauseGate {
public:
    PauseGate();  // installs the library's pause function
    ~PauseGate(); // removes it and lets every held thread go
    PauseGate(const PauseGate &) = delete;
    PauseGate &operator=(const PauseGate &) = delete;

    // The next thread to reach 'point' on 'dev' is held there (once).
    void arm(int point, const vezor_dev_t *dev);
    // Waits until a thread is held at 'point' (false after a bound that
    // only a hang reaches).
    bool wait_held(int point);
    // Lets the thread held at 'point' go on.
    void release(int point);

private:
    static void hook(int point, vezor_dev_t *dev);
    void reached(int point, const vezor_dev_t *dev);

    using Key = std::pair<int, const vezor_dev_t *>;
    std::mutex m_;
    std::condition_variable cv_;
    std::set<Key> armed_;
    std::set<int> held_, released_;
    bool closing_ = false;
};

} // namespace vzt

#endif
