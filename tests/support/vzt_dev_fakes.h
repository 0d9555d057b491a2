// A scripted camera behind the transport table and a scripted chip driver
// behind the driver table, for tests of the device core. Both are plain data
// a test fills in; both record what reached them.
#ifndef VZT_DEV_FAKES_H
#define VZT_DEV_FAKES_H

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/vz_drv.h"
#include "ll/vz_ll.h"

namespace vzt {

// The camera: its identity answers, what it accepts, and a log of requests.
struct FakeCam {
    // Identity (the seven items device open reads).
    std::string vendor = "VEZOR";
    std::string product = "A-T1-B";
    uint32_t serial[3] = {0x12345678u, 0x9ABCDEF0u, 0x0F0F0F0Fu};
    uint16_t version[4] = {0x0102, 0x0304, 0x0506, 0x0708}; // hw, sw, sw2, hw2
    uint16_t part_ver = 0x12, chip_id = 0x5678, wafer_id = 0x34;
    uint16_t max_w = 320, max_h = 240, max_fps = 30, max_intg_us = 1000;

    // Behaviour.
    bool open_types[3] = {true, true, true}; // DEV_IF_USB, DEV_IF_ETH, DEV_IF_FILE (and NONE)
    bool fail_open = false;
    bool fail_param_get = false;
    bool fail_param_set = false;
    bool fail_reset = false;
    bool fail_init = false;
    std::deque<uint8_t> speeds; // USB speed per open, front first; empty: 3 (high)
    int n_list = 0;             // devices dev_list reports
    // While set, param_get blocks until a test clears it (release_gate).
    bool gate = false;
    bool in_gate = false;

    bool fail_cap_start = false;
    // Answers to parameter gets by id, before the built-in identity answers.
    std::vector<vezor_ll_param_item_t> answers;

    // Record.
    int n_cap_start = 0, n_cap_abort = 0, n_cap_wait = 0;
    uint32_t last_start_arg = 0;
    int n_init = 0, n_uninit = 0, n_open = 0, n_close = 0, n_cap_stop = 0, n_list_calls = 0;
    int last_debug = -1;
    std::vector<uint8_t> resets;
    std::vector<vezor_dev_if_info_t> opened; // if_info as each dev_open saw it
    std::vector<vezor_ll_param_item_t> sets; // every item of every param_set
    std::vector<vezor_ll_param_item_t> gets; // every item of every param_get, as asked
    struct RegCall {
        bool write;
        uint8_t target;
        uint32_t base;
        uint16_t cnt;
        std::vector<uint32_t> vals; // written, or answered
    };
    std::vector<RegCall> regs;
    // Register reads answer from here (by register), else base + i; the
    // register access with this index (0 the first) fails, -1 none.
    std::map<uint32_t, uint32_t> reg_vals;
    int fail_reg_at = -1;
    bool reg_read_blank = false; // reads succeed without filling the values
    // A parameter get that asks for one of these ids fails.
    std::vector<int> fail_get_ids;
};

// The one camera the fake transport serves (reset by FakeLL).
FakeCam &fake_cam();

// The fake transport's table: all 19 slots.
extern const vezor_ll_ops_t fake_ll_ops;

// Installs the fake transport as the only table the dispatch tries, with a
// fresh camera; restores the production tables on destruction.
class FakeLL {
public:
    FakeLL();
    ~FakeLL();
    FakeLL(const FakeLL &) = delete;
    FakeLL &operator=(const FakeLL &) = delete;
    FakeCam &cam() { return fake_cam(); }
    // Lets a param_get blocked by 'gate' return; waits until one is inside first.
    void wait_in_gate();
    void release_gate();
};

// The camera's capture stream: steps a test queues, delivered in order from
// the fake transport's own thread through the callback that cap_start got,
// from cap_start until cap_stop or dev_close (which join the thread). Steps
// queued while capture is off wait for the next start.
void cap_push_event(int evt, int times = 1); // a negative VEZOR_ERR_CAP_* code
void cap_push_bytes(const std::vector<uint8_t> &bytes, size_t piece);
void cap_push_sleep(int ms); // a pause (cut short by cap_stop)
// n frames of 'size' bytes built with the stream builder, indices from
// first_idx, width and height in the descriptor, byte i of frame k being
// frame_byte(k, i); fed in pieces of 'piece' bytes.
std::vector<uint8_t> make_frames(int n, uint32_t size, uint16_t first_idx, uint16_t w, uint16_t h);
void cap_push_frames(int n, uint32_t size, uint16_t first_idx, uint16_t w, uint16_t h,
                     size_t piece = 16384);
inline uint8_t frame_byte(uint16_t idx, uint32_t i) { return (uint8_t)(idx * 31u + i * 7u + (i >> 8)); }
// Waits until every queued step of a running capture has been delivered.
void cap_wait_idle();
// Steps not yet delivered.
size_t cap_pending();

// The chip driver: results it gives and the calls it saw.
struct FakeDrv {
    bool init_ok = true;
    int calib_load_result = 0;
    bool filter_ok = true;
    std::vector<vezor_use_case_info_t> use_cases;
    int use_case_set_result = 0;
    uint32_t freqs[40] = {};
    uint32_t n_freqs = 0;          // what calib_freq_list_get reports
    bool build_lens_map = false;   // init builds the handle's lens map
    std::vector<std::string> calls; // "init", "fps 30", "intg 500 0", ...
    // Frame hooks: answers of frame_raw_proc, front first (empty: 0); the
    // answer of need_data; (n, bytes) each hook was given.
    std::deque<int> raw_proc_results;
    int need_data_result = 0;
    std::vector<std::pair<uint32_t, uint32_t>> raw_proc_seen, need_data_seen;
    // Lens answers: lens_param_get gives 'lens' when lens_ok (and records the
    // image size asked for); len_bin_param_get gives 'lens_bin'.
    bool lens_ok = false;
    vz_calib_len_param_t lens = {};
    std::vector<std::pair<uint32_t, uint32_t>> lens_sizes;
    const vezor_param_len_bin_t *lens_bin = nullptr;
};

FakeDrv &fake_drv();

// Rows searched instead of the registry while a FakeDrvRows lives: "T1" is
// the scripted driver (all 24 slots), "T0" a driver with every slot empty,
// "K0" the real TI row's table.
class FakeDrvRows {
public:
    FakeDrvRows();
    ~FakeDrvRows();
    FakeDrvRows(const FakeDrvRows &) = delete;
    FakeDrvRows &operator=(const FakeDrvRows &) = delete;
    FakeDrv &drv() { return fake_drv(); }
    vezor_drv_t *row(const char *code);

private:
    vezor_drv_t rows_[3];
};

// Captures the library's console lines while it lives, at the given console
// level (the library must be started).
class ConsoleCapture {
public:
    explicit ConsoleCapture(int level = 0);
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;
    // Everything logged so far.
    std::string text();

private:
    std::string path_;
    int fd_;
    void *redirect_;
};

} // namespace vzt

#endif
