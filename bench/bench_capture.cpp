// The capture path per frame: the transport's event function fed USB-sized
// pieces (153600 bytes) of a VGA stream (640 x 480, 4 bytes per pixel), and
// vezor_cap_get_frames taking each frame into the caller's buffer with the
// driver's frame information. The peer in the same run is the reassembly
// alone (feed and fetch straight on the reassembler), as in bench_stream;
// the ratio of the two frame rates is the capture layer's overhead.
// The device is an open handle on a minimal in-process transport and chip
// driver (no USB, no thread), so only the core's own work is measured.
// Rates use CPU time. On a busy machine run with
//   bench_capture --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench_stats.h"
#include "core/vz_cap.h"
#include "core/vz_dev_priv.h"
#include "core/vz_stream.h"
#include "drv/vz_drv_registry.h"
#include "vezor.h"
#include "vga_stream.h"

namespace {

using vzb::FRAME;
using vzb::FRAMES;
using vzb::PIECE;

const std::vector<uint8_t> &input()
{
    static const std::vector<uint8_t> in = vzb::make_vga_stream(false);
    return in;
}

// ---- a minimal camera: it opens, names itself and accepts capture ----

int b_dummy;
extern const vezor_ll_ops_t bench_ll_table;
bool t_init(void) { return true; }
void t_uninit(void) {}
void t_set_debug(int) {}
bool t_dev_open(vezor_ll_dev_t *ll)
{
    ll->priv = &b_dummy;
    ll->ops = &bench_ll_table;
    return true;
}
bool t_dev_open_by_fd(vezor_ll_dev_t *ll, int) { return t_dev_open(ll); }
void t_dev_close(vezor_ll_dev_t *ll) { ll->priv = nullptr; }
int t_dev_list(vezor_ll_dev_t *, int) { return 0; }
bool t_exe_cmd(vezor_ll_dev_t *, uint8_t, uint8_t, uint16_t, void *, uint32_t, uint32_t)
{
    return true;
}
int t_tx_data(vezor_ll_dev_t *, const void *, uint32_t len) { return (int)len; }
void t_cap_abort(vezor_ll_dev_t *) {}
void t_cap_wait(vezor_ll_dev_t *) {}
bool t_cap_start(vezor_ll_dev_t *, uint32_t, vezor_ll_cap_evt_f, void *) { return true; }
bool t_cap_stop(vezor_ll_dev_t *) { return true; }
bool t_dev_reset(vezor_ll_dev_t *, uint8_t) { return true; }
bool t_reg_write(vezor_ll_dev_t *, uint8_t, uint32_t, const uint32_t *, uint16_t) { return true; }
bool t_reg_read(vezor_ll_dev_t *, uint8_t, uint32_t, uint32_t *, uint16_t) { return true; }
bool t_param_set(vezor_ll_dev_t *, const vezor_ll_param_item_t *, int) { return true; }
bool t_param_get(vezor_ll_dev_t *, vezor_ll_param_item_t *items, int cnt)
{
    for (int i = 0; i < cnt; i++) {
        std::memset(&items[i].param_val, 0, sizeof items[i].param_val);
        items[i].param_val_len = 4;
        if (items[i].param_id == PARAM_INFO_PRODUCT) {
            std::strcpy(items[i].param_val.info_product, "B-BENCH-C");
            items[i].param_val_len = 18;
        } else if (items[i].param_id == PARAM_FRAME_RATE) {
            items[i].param_val.frame_rate.fps = 30;
        }
    }
    return true;
}

const vezor_ll_ops_t bench_ll_table = {
    t_init,      t_uninit,    t_set_debug, t_dev_open,  t_dev_open_by_fd, t_dev_close,
    t_dev_list,  t_exe_cmd,   t_tx_data,   t_cap_abort, t_cap_wait,       t_cap_start,
    t_cap_stop,  nullptr,     t_dev_reset, t_reg_write, t_reg_read,       t_param_set,
    t_param_get,
};

bool d_init(vezor_drv_t *drv, vezor_dev_t *dev)
{
    drv->dev = dev;
    return true;
}
bool d_frame_get_info(vezor_drv_t *, vezor_frame_info_t *info, const vz_frame_desc_t *desc,
                      const uint8_t *, uint32_t)
{
    info->frame_size = desc->frame_size;
    info->frame_format = desc->frame_format;
    info->frame_idx = desc->frame_idx;
    info->width = desc->fmt.lo.width;
    info->height = desc->fmt.lo.height;
    return true;
}
int d_calib_load(vezor_drv_t *, uint32_t, uint32_t, uint32_t) { return 0; }

const vezor_drv_ops_t bench_drv_ops = {
    d_init,  nullptr, d_frame_get_info, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,          nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,          d_calib_load, nullptr, nullptr, nullptr, nullptr,
};
vezor_drv_t bench_rows[1] = {{"bench chip driver", "BENCH", &bench_drv_ops, nullptr, nullptr}};

void BM_capture_event_and_get_frames(benchmark::State &state)
{
    vezor_init("");
    const vezor_ll_ops_t *const tables[] = {&bench_ll_table};
    vz_ll_set_tables_for_test(tables, 1);
    vz_drv_set_rows_for_test(bench_rows, 1);
    vezor_dev_t d = {};
    d.if_info.type = DEV_IF_USB;
    d.init_flag = 1;
    if (vezor_dev_open(&d) != &d) {
        state.SkipWithError("open failed");
        return;
    }
    vezor_cap_cfg_t cfg = {};
    cfg.cache_frames_cnt = 4;
    vezor_cap_config_set(&d, &cfg);
    vezor_cap_start(&d);
    vezor_dev_priv_t *p = vz_dev_priv(&d);
    const std::vector<uint8_t> &in = input();
    std::vector<uint8_t> out(FRAME);
    int64_t frames = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < in.size(); at += PIECE) {
            size_t n = std::min(PIECE, in.size() - at);
            on_capture_event(&p->ll, 0, const_cast<uint8_t *>(in.data() + at), (uint32_t)n, &d);
            // A real caller waits in vezor_cap_get_frames; here it is called
            // when the event made a frame ready, so it never sleeps.
            if (vz_stream_fetch_frames(p->stream, nullptr, 0, UINT32_MAX, nullptr, true) > 0) {
                int k = vezor_cap_get_frames(&d, 1, out.data(), FRAME, nullptr);
                if (k > 0)
                    frames += k;
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    vzb::report_frames(state, frames, in.size());
    vezor_dev_close(&d);
    vz_drv_set_rows_for_test(nullptr, 0);
    vz_ll_set_tables_for_test(nullptr, 0);
    vezor_uninit();
}

// The peer: reassembly alone, the same pieces and the same one copy out.
void BM_stream_reassemble_only(benchmark::State &state)
{
    vzb::run_reassembly(state, input());
}

} // namespace

BENCHMARK(BM_stream_reassemble_only)->Repetitions(9)->ComputeStatistics("p95", vzb::p95);
BENCHMARK(BM_capture_event_and_get_frames)->Repetitions(9)->ComputeStatistics("p95", vzb::p95);
