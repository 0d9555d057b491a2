// A seeded random run on the scripted transport, whose capture start is now
// and then slow or fails, while frames keep coming: threads start, stop,
// ask for frames (free-running and triggered, whose own time-out is a
// year), poll, close, reopen, and have a frame callback close the device.
// Every request must return (a failed start, a stop and a close wake it),
// with a count no larger than asked or a known code; a callback's close is
// done when its request returns; at the end every transport opened was
// closed once. VZ_STRESS_SEED and VZ_STRESS_ROUNDS (calls per thread)
// change the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vzt_cap_fixture.h"
#include "vzt_sync.h"

namespace {

using vzt::CapDev;
using Clock = std::chrono::steady_clock;

constexpr uint32_t k_fsize = 600;

uint64_t env_or(const char *name, uint64_t dflt)
{
    const char *v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : dflt;
}

// What the frame callback does; the thread whose request runs it sets it.
thread_local bool tl_close_in_cb = false;
thread_local bool tl_closed_in_cb = false;

void frame_cb(vezor_dev_t *dev, vezor_frame_t *)
{
    if (tl_close_in_cb && !tl_closed_in_cb) {
        tl_closed_in_cb = true;
        vezor_dev_close(dev);
    }
}

bool known_code(int r)
{
    return r == -1 || r == VEZOR_ERR_CAP_WRONG_STATE || r == VEZOR_ERR_CAP_CANCEL ||
           r == VEZOR_ERR_CAP_TIMEOUT || r == VEZOR_ERR_CAP_STALL || r == VEZOR_ERR_CAP_ERROR ||
           r == VEZOR_ERR_CAP_EOF || r == VEZOR_ERR_CAP_UNKNOWN;
}

TEST(CapStartChaos, RequestsAlwaysReturnWhateverStartsCloseAndCallbacksDo)
{
    const uint64_t seed = env_or("VZ_STRESS_SEED", 7);
    const unsigned rounds = (unsigned)env_or("VZ_STRESS_ROUNDS", 400);
    constexpr unsigned k_threads = 4;
    std::printf("start chaos run: VZ_STRESS_SEED=%llu VZ_STRESS_ROUNDS=%u\n",
                (unsigned long long)seed, rounds);
    CapDev c;
    ASSERT_TRUE(c.open);
    vezor_cap_cfg_t cfg = vzt::cap_cfg(10);
    cfg.on_frame_ready = frame_cb;
    ASSERT_TRUE(vezor_cap_config_set(&c.d, &cfg));

    std::mutex rng_m;
    std::mt19937_64 start_rng(seed);
    c.cam().cap_start_hook = [&] {
        uint64_t r;
        {
            std::lock_guard<std::mutex> g(rng_m);
            r = start_rng() % 8;
        }
        if (r < 2)
            return false; // fails
        if (r < 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + r)); // slow
        return true;
    };

    // Each thread's heartbeat, the workers' and the feeder's (the last): the
    // watchdog fails the run (with its seed) when a call has not returned
    // within the hang bound.
    constexpr unsigned k_watched = k_threads + 1;
    std::atomic<int64_t> beat[k_watched];
    for (auto &b : beat)
        b = 0;
    auto now_ms = [] {
        return (int64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                   Clock::now().time_since_epoch())
            .count();
    };
    std::atomic<unsigned> finished{0};
    std::thread dog([&] {
        const int64_t bound_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(vzt::k_hang).count();
        while (finished.load() < k_watched) {
            for (unsigned t = 0; t < k_watched; t++) {
                const int64_t b = beat[t].load();
                if (b && now_ms() - b > bound_ms) {
                    if (t == k_threads)
                        std::fprintf(stderr, "the feeder hung: VZ_STRESS_SEED=%llu\n",
                                     (unsigned long long)seed);
                    else
                        std::fprintf(stderr, "a call of thread %u hung: VZ_STRESS_SEED=%llu\n",
                                     t, (unsigned long long)seed);
                    std::abort();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    // Frames keep coming whether capture runs or not: queued steps wait for
    // the next start.
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        uint16_t idx = 1;
        while (!done.load()) {
            beat[k_threads] = now_ms();
            vzt::cap_push_frames(1, k_fsize, idx++, 10, 30);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!vzt::cap_wait_idle())
                break;
        }
        beat[k_threads] = 0;
        finished++;
    });

    std::mutex bad_m;
    std::vector<std::string> bad;
    auto note = [&](const std::string &what) {
        std::lock_guard<std::mutex> g(bad_m);
        if (bad.size() < 20)
            bad.push_back(what);
    };
    std::atomic<unsigned> frames_got{0}, cb_closes{0};

    auto worker = [&](unsigned t) {
        std::mt19937_64 r(seed * 1000003u + t);
        std::vector<uint8_t> buf(3 * k_fsize);
        auto is_open = [&] { return __atomic_load_n(&c.d.handler, __ATOMIC_ACQUIRE) != nullptr; };
        for (unsigned i = 0; i < rounds; i++) {
            beat[t] = now_ms();
            // An application reopens a device it finds closed, and starts
            // capture it finds stopped, before it asks for frames.
            if (!is_open() && r() % 2 == 0 && vezor_dev_open(&c.d) == &c.d)
                vezor_cap_config_set(&c.d, &cfg);
            const unsigned op = (unsigned)(r() % 11);
            if (op >= 4 && op <= 8 && r() % 2 == 0 && !vezor_cap_is_ongoing(&c.d))
                vezor_cap_start(&c.d);
            switch (op) {
            case 0:
            case 1:
                vezor_cap_start(&c.d);
                break;
            case 2:
                vezor_cap_stop(&c.d);
                break;
            case 3:
                vzt::set_triggered(&c.d, r() % 2 == 0);
                break;
            case 4:
            case 5:
            case 6: {
                const uint32_t n = 1 + (uint32_t)(r() % 3);
                const int got = vezor_cap_get_frames(&c.d, n, buf.data(), (uint32_t)buf.size(), nullptr);
                if (got > (int)n || (got < 0 && !known_code(got)))
                    note("get_frames(" + std::to_string(n) + ") gave " + std::to_string(got));
                if (got > 0)
                    frames_got += (unsigned)got;
                break;
            }
            case 7: {
                const int got = vezor_cap_get_frame(&c.d, buf.data(), (uint32_t)buf.size(), nullptr);
                if (got > 1 || (got < 0 && !known_code(got)))
                    note("get_frame gave " + std::to_string(got));
                break;
            }
            case 8: {
                // A request whose callback closes the device: when it
                // returns, the close is done, unless another thread reopened
                // the record meanwhile (it waits for that close first).
                tl_close_in_cb = true;
                tl_closed_in_cb = false;
                vezor_cap_get_frames(&c.d, 1, buf.data(), (uint32_t)buf.size(), nullptr);
                tl_close_in_cb = false;
                if (tl_closed_in_cb)
                    cb_closes++;
                break;
            }
            case 9:
                if (r() % 4 == 0)
                    vezor_dev_close(&c.d);
                break;
            case 10:
                if (!is_open() || r() % 8 == 0) {
                    if (vezor_dev_open(&c.d) != &c.d)
                        note("reopen failed");
                    else
                        vezor_cap_config_set(&c.d, &cfg);
                }
                break;
            }
        }
        beat[t] = 0;
        finished++;
    };
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < k_threads; t++)
        ts.emplace_back(worker, t);
    for (std::thread &th : ts)
        th.join();
    done = true;
    feeder.join();
    dog.join();
    vezor_dev_close(&c.d);
    std::printf("start chaos run: %u frames delivered, %u closes from callbacks, %d starts\n",
                frames_got.load(), cb_closes.load(), c.cam().n_cap_start);
    for (const std::string &b : bad)
        ADD_FAILURE() << b << " (VZ_STRESS_SEED=" << seed << ")";
    EXPECT_EQ(c.d.handler, nullptr);
    EXPECT_EQ(c.d.api_flag, 0);
    EXPECT_EQ(c.cam().n_close, c.cam().n_open);
    c.cam().cap_start_hook = nullptr;
}

} // namespace
