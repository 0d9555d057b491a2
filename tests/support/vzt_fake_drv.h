// A scripted chip driver behind the driver table, for tests of the device
// core: plain data a test fills in, which records the calls that reached it.
#ifndef VZT_FAKE_DRV_H
#define VZT_FAKE_DRV_H

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/vz_drv.h"

namespace vzt {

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
    // Runs inside on_cap_state (after the call is noted), when set.
    std::function<void(uint8_t started)> cap_state_hook;
    // Runs inside uninit before the call is noted, when set.
    std::function<void()> uninit_hook;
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

} // namespace vzt

#endif
