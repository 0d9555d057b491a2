// A scripted camera behind the transport table, for tests of the transport
// dispatch and the device core: plain data a test fills in, which records
// what reached it.
#ifndef VZT_FAKE_LL_H
#define VZT_FAKE_LL_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
    // Runs in cap_start before the stream starts (after the start is
    // counted, outside the fake's lock), when set: false fails the start.
    std::function<bool()> cap_start_hook;
    // Answers to parameter gets by id, before the built-in identity answers.
    std::vector<vezor_ll_param_item_t> answers;

    // Record.
    int n_cap_start = 0, n_cap_abort = 0, n_cap_wait = 0;
    uint32_t last_start_arg = 0;
    int n_init = 0, n_uninit = 0, n_open = 0, n_close = 0, n_cap_stop = 0, n_list_calls = 0;
    int last_list_room = 0;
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

// The cameras of the fake transport's two tables (reset by FakeLL): table 0
// stands in for USB and serves capture, table 1 for the replay file.
FakeCam &fake_cam(int table = 0);

// The fake transport's tables: all 19 slots each.
const vezor_ll_ops_t &fake_ll_table(int table);

// Installs the fake transport as the only table the dispatch tries (or both
// tables, USB first, like the production order), with fresh cameras;
// restores the production tables on destruction.
class FakeLL {
public:
    explicit FakeLL(int n_tables = 1);
    ~FakeLL();
    FakeLL(const FakeLL &) = delete;
    FakeLL &operator=(const FakeLL &) = delete;
    FakeCam &cam() { return fake_cam(); }
    // Waits until a param_get is held by 'gate' (false, the test failed,
    // after a bound that only a hang reaches); release_gate lets it return.
    bool wait_in_gate();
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
// Waits until every queued step of a running capture has been delivered, or
// capture has stopped (false, the test failed, after a bound that only a
// hang reaches).
bool cap_wait_idle();

} // namespace vzt

#endif
