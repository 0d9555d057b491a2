// The shared state of the random stress test of the public calls
// (tests/core/api_stress_mt_test.cpp): the devices under test with the
// guard of their current record, the run, and a thread's context, and the
// getter calls, one per output kind (stress_api_get.cpp).
#ifndef VZT_STRESS_API_H
#define VZT_STRESS_API_H

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "stress_check.h"
#include "stress_devices.h"
#include "stress_run.h"
#include "vezor.h"

namespace vzt {

// The codes a frame request may return besides a count.
inline bool known_code(int r)
{
    static const int codes[] = {-1, VEZOR_ERR_CAP_WRONG_STATE, VEZOR_ERR_CAP_CANCEL,
                                VEZOR_ERR_CAP_TIMEOUT, VEZOR_ERR_CAP_STALL, VEZOR_ERR_CAP_ERROR,
                                VEZOR_ERR_CAP_EOF, VEZOR_ERR_CAP_UNKNOWN};
    return std::find(std::begin(codes), std::end(codes), r) != std::end(codes);
}

// Calls on a device work on its current record: the caller's own, or one
// vezor_dev_open_by_uri made. Calls hold the guard shared; whatever may
// free a URI record or put another record in place holds it exclusive, so
// that no call holds a record the library freed. Writers first: a swap is
// not starved by the steady stream of shared calls.
class RecordGuard {
public:
    RecordGuard()
    {
        pthread_rwlockattr_t a;
        pthread_rwlockattr_init(&a);
        pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&l_, &a);
        pthread_rwlockattr_destroy(&a);
    }
    ~RecordGuard() { pthread_rwlock_destroy(&l_); }
    void lock(bool excl) { excl ? pthread_rwlock_wrlock(&l_) : pthread_rwlock_rdlock(&l_); }
    void unlock() { pthread_rwlock_unlock(&l_); }

private:
    pthread_rwlock_t l_;
};

struct Grab {
    vezor_frame_info_t info = {};
    std::vector<uint8_t> raw;
    bool ok() const { return !raw.empty(); }
};

// Registrations of one callback of a device. The epoch moves at the start
// of every registration, so a callback that finds the epoch it unregistered
// itself at was called again without being registered again. Both are read
// before the unregistration, never after it: another thread's whole
// registration may fall between the unregistration's return and a later
// read, and its callback is then rightly called. A registration under way
// when the callback unregisters itself may land after it: such an
// unregistration is not checked (unreg_at 0), nor one the device refused.
struct CbTrack {
    std::atomic<uint64_t> epoch{1};
    std::atomic<uint64_t> unreg_at{0};
    std::atomic<int> registering{0};
    // Around a registration: the count first, then the epoch.
    void begin() { registering++, epoch++; }
    void end() { registering--; }
    // Before the callback unregisters itself: the epoch first, then the
    // count (a registration whose epoch is older is counted still).
    uint64_t before_unregister() const
    {
        const uint64_t e = epoch.load();
        return registering.load() ? 0 : e;
    }
    // After it: 'at' from before_unregister, when the device took it.
    void unregistered(uint64_t at, bool took) { unreg_at = took ? at : 0; }
};

struct Slot {
    explicit Slot(StressDevice d) : dev(std::move(d)) {}
    StressDevice dev;
    vezor_dev_t rec = {};  // the caller's record, for the whole run
    // Replays: a second record of the same recording, so of the same driver
    // row. Only a callback of a request that holds the guard exclusive
    // opens it, and that request's thread closes it when it returns.
    vezor_dev_t spare = {};
    std::string fname;     // their replay name
    // Closes of the caller's record under way on threads other than the
    // device's own (another device's callback, a closer): such a close,
    // when it came first, is carried out on its thread, maybe still after
    // a request whose callback closed the device returned.
    std::atomic<int> outside_closes{0};
    void close_from_outside()
    {
        outside_closes++;
        vezor_dev_close(&rec);
        outside_closes--;
    }
    // An open of a URI record that is open closes it and opens it again;
    // an open of the caller's record in between (by another device's
    // callback) would take the driver row, and the failed open would free
    // the URI record under the device's other threads. Such a reopen holds
    // this; those callbacks only try it, and open nothing without it.
    std::mutex uri_reopen;
    // Opens and resets of the caller's record by other devices' callbacks,
    // begun and ended (see Quiet).
    std::atomic<uint64_t> outside_begun{0}, outside_ended{0};
    template <class F> bool from_outside(F call)
    {
        outside_begun++;
        const bool ok = call();
        outside_ended++;
        return ok;
    }
    RecordGuard guard;
    vezor_dev_t *cur = &rec; // guard: &rec or a URI record
    Grab ref;               // a frame taken before the run
    uint32_t room = 0;      // bytes of one frame request's buffer per frame
    CbTrack frdy, err;
    std::vector<std::string> rec_names;
    // Capture runs most of the time: stops, closes and resets are rare, and
    // a frame request starts capture when it is stopped.
    bool steady = false;
    // On a steady device frame requests mostly come one at a time, as from
    // an application's capture thread (a second one waiting is refused).
    std::mutex requester;
};

// Taken before calls whose check rests on the caller's record's state being
// their own doing (the guard exclusive keeps the device's other threads
// away, not other devices' callbacks): still() holds when no open or reset
// of the record by another device's callback was under way then or began
// since, and the check is made only then.
class Quiet {
public:
    explicit Quiet(const Slot &s) : s_(s)
    {
        const uint64_t ended = s.outside_ended.load();
        begun_ = s.outside_begun.load();
        quiet_ = ended == begun_;
    }
    bool still() const { return quiet_ && s_.outside_begun.load() == begun_; }

private:
    const Slot &s_;
    uint64_t begun_;
    bool quiet_;
};

// Where two callbacks of two devices meet, each to act on the other's device
// (a callback waits a little for a partner; none came: any other device).
class Meeting {
public:
    // The partner met, or null when none came within 'patience'.
    Slot *meet(Slot *me, std::chrono::milliseconds patience)
    {
        std::unique_lock<std::mutex> g(m_);
        if (waiting_ && waiting_->me != me) {
            Wait *w = waiting_;
            waiting_ = nullptr;
            w->partner = me;
            cv_.notify_all();
            return w->me;
        }
        if (waiting_)
            return nullptr;
        Wait w{me, nullptr};
        waiting_ = &w;
        cv_.wait_for(g, patience, [&] { return w.partner != nullptr; });
        if (waiting_ == &w)
            waiting_ = nullptr;
        return w.partner;
    }

private:
    struct Wait {
        Slot *me, *partner;
    };
    std::mutex m_;
    std::condition_variable cv_;
    Wait *waiting_ = nullptr;
};

// The run's closers: ordinary threads that close devices' caller records
// when a callback asks, so that an ordinary close is under way (waiting for
// the callback's request, or for a close handed to it) while the callback
// goes on to close, open or reset other records.
class CloseQueue {
public:
    // Asks for a close of s's caller record; true once a closer took it,
    // false when none did within 'patience' (or too many are asked).
    bool ask(Slot *s, std::chrono::milliseconds patience)
    {
        std::unique_lock<std::mutex> g(m_);
        if (over_ || asked_.size() >= k_room)
            return false;
        asked_.push_back(s);
        const uint64_t n = ++asked_n_;
        cv_.notify_all();
        return cv_.wait_for(g, patience, [&] { return taken_n_ >= n; });
    }
    // The next record to close, waited for; null once the run is over.
    Slot *next()
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return over_ || !asked_.empty(); });
        if (over_)
            return nullptr;
        Slot *s = asked_.front();
        asked_.pop_front();
        taken_n_++;
        cv_.notify_all();
        return s;
    }
    void end()
    {
        std::lock_guard<std::mutex> g(m_);
        over_ = true;
        cv_.notify_all();
    }

private:
    static constexpr size_t k_room = 8;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Slot *> asked_;
    uint64_t asked_n_ = 0, taken_n_ = 0;
    bool over_ = false;
};

struct StressRun {
    StressParams prm;
    Findings findings;
    Tally tally;
    std::unique_ptr<Watchdog> dog;
    std::vector<std::unique_ptr<Slot>> slots;
    std::set<std::string> skip;
    Meeting meeting;
    CloseQueue closers;
    std::atomic<uint32_t> fw_version{100}; // firmware versions, rising
    std::string bin_file;                   // a firmware image for the transfers
    std::string scratch_dir;                // where uploads land
    std::chrono::steady_clock::time_point end;
    explicit StressRun(const StressParams &p) : prm(p), findings(p.seed) {}
};

// What a callback does, chosen by the thread whose request runs it.
enum class Plan {
    none,
    calls,
    unregister,
    close,        // closes its device
    close_other,  // closes another device's caller record
    reopen_other, // closes another device's caller record and opens it again
    close_then,   // closes its device, then resets or opens another record
};

struct Ctx {
    StressRun &run;
    Slot &s;
    std::string who;
    unsigned dog_slot = 0; // this thread's slot of the watchdog
    Rng *r = nullptr;
    vezor_dev_t *dev = nullptr; // the record this call works on
    bool excl = false;          // the guard is held exclusive
    const char *op = "";
    bool ok = false;
    Grab last{}; // the last frame this thread was given
    // The frame request in progress on this thread.
    vezor_dev_t *req_dev = nullptr;
    Plan plan = Plan::none;
    bool closed_in_cb = false, frdy_ran = false;
    bool spare_open = false; // the callback opened the device's spare record
    unsigned close_at = 1; // the callback's call that closes (1: the first)
    unsigned cb_calls = 0; // callbacks run in the request so far

    void check(const std::string &what)
    {
        if (!what.empty())
            run.findings.add(who + " " + op, what);
    }
    const Grab &frame() const { return last.ok() ? last : s.ref; }
};

template <class... A> std::string say(A &&...a)
{
    std::ostringstream o;
    (o << ... << a);
    return o.str();
}

inline vezor_param_item_t item(vezor_dev_param_e id, uint8_t len)
{
    vezor_param_item_t it;
    std::memset(&it, 0, sizeof it);
    it.param_id = id;
    it.param_val_len = len;
    return it;
}

std::string check_info(const StressDevice &d, const vezor_frame_info_t &fi);
// The driver's lens parameters against the device's own.
std::string check_lens(const StressDevice &d, const vezor_len_param_t &l);

// Decodes g with a getter (16-bit or float) into a poisoned image and checks
// it; true when the getter reported success.
template <class T>
using Getter = int (*)(vezor_dev_t *, T *, int, const uint8_t *, int, const vezor_frame_info_t *);
template <class T> bool decode(Ctx &c, const Grab &g, Getter<T> f, U16Kind k, std::vector<T> &out)
{
    const uint32_t w = g.info.width, h = g.info.height;
    out.assign((size_t)w * h, T());
    fill_poison(out);
    const int rc = f(c.dev, out.data(), (int)out.size(), g.raw.data(), (int)g.raw.size(), &g.info);
    c.check(check_image(out, rc, w, h, k, c.s.dev.lim));
    return rc > 0;
}

// The getter calls on the thread's last frame (or the device's first).
void op_get_u16(Ctx &c);
void op_get_f32(Ctx &c);
void op_raw_planes(Ctx &c);
void op_pcl(Ctx &c);
void op_cmap(Ctx &c);
void op_lens_apply(Ctx &c);
void op_lens_get(Ctx &c);

} // namespace vzt

#endif
