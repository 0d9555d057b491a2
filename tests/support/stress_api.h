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
#include <cstring>
#include <memory>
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

// Registrations of one callback of a device. The epoch moves before every
// registration, so a callback that finds the epoch it unregistered itself
// at was called again without being registered again. A registration under
// way while the callback unregisters itself may land after it: such an
// unregistration is not checked (unreg_at 0).
struct CbTrack {
    std::atomic<uint64_t> epoch{1};
    std::atomic<uint64_t> unreg_at{0};
    std::atomic<int> registering{0};
    // Around a registration: the count first, then the epoch.
    void begin() { registering++, epoch++; }
    void end() { registering--; }
    // After the callback unregistered itself.
    void note_unregistered() { unreg_at = registering.load() ? 0 : epoch.load(); }
};

struct Slot {
    explicit Slot(StressDevice d) : dev(std::move(d)) {}
    StressDevice dev;
    vezor_dev_t rec = {};  // the caller's record, for the whole run
    std::string fname;     // its replay name
    RecordGuard guard;
    vezor_dev_t *cur = &rec; // guard: &rec or a URI record
    Grab ref;               // a frame taken before the run
    uint32_t room = 0;      // bytes of one frame request's buffer per frame
    CbTrack frdy, err;
    std::vector<std::string> rec_names;
};

struct StressRun {
    StressParams prm;
    Findings findings;
    Tally tally;
    std::unique_ptr<Watchdog> dog;
    std::vector<std::unique_ptr<Slot>> slots;
    std::set<std::string> skip;
    std::chrono::steady_clock::time_point end;
    explicit StressRun(const StressParams &p) : prm(p), findings(p.seed) {}
};

// What a callback does, chosen by the thread whose request runs it.
enum class Plan { none, calls, unregister, close };

struct Ctx {
    StressRun &run;
    Slot &s;
    std::string who;
    Rng *r = nullptr;
    vezor_dev_t *dev = nullptr; // the record this call works on
    const char *op = "";
    bool ok = false;
    Grab last{}; // the last frame this thread was given
    // The frame request in progress on this thread.
    vezor_dev_t *req_dev = nullptr;
    Plan plan = Plan::none;
    bool closed_in_cb = false, frdy_ran = false;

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
