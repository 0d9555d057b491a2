// The lifecycle hold of a record: a table of the records whose lifecycle
// call runs now, with the thread that runs it, under one process-wide
// mutex. Entries live only while held or waited for.
#include "vz_dev_life.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/vz_log.h"
#include "vz_dev_priv.h"

namespace {

struct life_entry {
    std::thread::id owner;
    unsigned depth = 0;   // holds of the owner
    unsigned waiters = 0; // threads waiting for the hold
};

std::mutex g_life_mutex; // the table and every entry
std::condition_variable g_life_cv;
std::unordered_map<const vezor_dev_t *, life_entry> g_life;

} // namespace

vz_dev_life_hold::vz_dev_life_hold(const vezor_dev_t *dev, bool wait) : dev_(dev)
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> g(g_life_mutex);
    auto found = g_life.find(dev);
    if (found != g_life.end() && found->second.depth > 0) {
        if (found->second.owner == self) {
            found->second.depth++;
            held_ = true;
            return;
        }
        if (!wait)
            return;
    }
    life_entry *e = &g_life[dev];
    e->waiters++;
    // The entry stays while anyone waits: its address is stable meanwhile.
    g_life_cv.wait(g, [&] { return e->depth == 0; });
    e->waiters--;
    e->owner = self;
    e->depth = 1;
    held_ = true;
}

vz_dev_life_hold::vz_dev_life_hold(const vezor_dev_t *dev, const char *fn)
    : vz_dev_life_hold(dev, !vz_dev_thread_in_callback())
{
    if (!held_)
        vz_log(0, LOG_LEVEL_ERROR, "ERR",
               "[%s]refused from a callback: another thread opens or resets the device\n", fn);
}

vz_dev_life_hold::~vz_dev_life_hold()
{
    if (!held_)
        return;
    std::lock_guard<std::mutex> g(g_life_mutex);
    auto it = g_life.find(dev_);
    if (it == g_life.end() || --it->second.depth > 0)
        return;
    if (it->second.waiters == 0)
        g_life.erase(it);
    g_life_cv.notify_all();
}
