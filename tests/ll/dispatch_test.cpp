// Transport dispatch: which table a call reaches, in which order, and what
// an empty slot or a missing device gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/vz_log.h"
#include "ll/vz_ll.h"
#include "vzt_dev_fakes.h"
#include "log_capture.h"

namespace {

// Two scripted transports standing in for USB (index 0) and replay file
// (index 1): each takes records of its own interface type, lists a scripted
// number of devices, and counts how often each slot ran.
struct Script {
    vezor_dev_if_e type;
    int n_list;
    bool init_ok;
    int n_init, n_open, n_list_calls, list_room;
};
Script g_s[2];

template <int I> bool s_init()
{
    g_s[I].n_init++;
    return g_s[I].init_ok;
}
template <int I> void s_uninit() {}
template <int I> void s_set_debug(int) {}
template <int I> bool s_open(vezor_ll_dev_t *ll);
template <int I> bool s_open_fd(vezor_ll_dev_t *ll, int) { return s_open<I>(ll); }
template <int I> void s_close(vezor_ll_dev_t *) {}
template <int I> int s_list(vezor_ll_dev_t *e, int room)
{
    g_s[I].n_list_calls++;
    g_s[I].list_room = room;
    int n = g_s[I].n_list < room ? g_s[I].n_list : room;
    for (int i = 0; i < n; i++) {
        e[i].if_info.type = g_s[I].type;
        e[i].init_flag = 1;
    }
    return n;
}
template <int I> bool s_exe(vezor_ll_dev_t *, uint8_t, uint8_t, uint16_t, void *, uint32_t, uint32_t)
{
    return true;
}
template <int I> int s_tx(vezor_ll_dev_t *, const void *, uint32_t n) { return (int)n; }
template <int I> void s_abort(vezor_ll_dev_t *) {}
template <int I> void s_wait(vezor_ll_dev_t *) {}
template <int I> bool s_start(vezor_ll_dev_t *, uint32_t, vezor_ll_cap_evt_f, void *) { return true; }
template <int I> bool s_stop(vezor_ll_dev_t *) { return true; }
template <int I> int s_seek(vezor_ll_dev_t *, int i, int) { return i; }
template <int I> bool s_reset(vezor_ll_dev_t *, uint8_t) { return true; }
template <int I> bool s_rw(vezor_ll_dev_t *, uint8_t, uint32_t, const uint32_t *, uint16_t) { return true; }
template <int I> bool s_rr(vezor_ll_dev_t *, uint8_t, uint32_t, uint32_t *, uint16_t) { return true; }
template <int I> bool s_ps(vezor_ll_dev_t *, const vezor_ll_param_item_t *, int) { return true; }
template <int I> bool s_pg(vezor_ll_dev_t *, vezor_ll_param_item_t *, int) { return true; }

#define SCRIPT_TABLE(I)                                                                          \
    {s_init<I>, s_uninit<I>, s_set_debug<I>, s_open<I>, s_open_fd<I>, s_close<I>, s_list<I>,   \
     s_exe<I>,  s_tx<I>,     s_abort<I>,     s_wait<I>, s_start<I>,   s_stop<I>,  s_seek<I>,   \
     s_reset<I>, s_rw<I>,    s_rr<I>,        s_ps<I>,   s_pg<I>}

const vezor_ll_ops_t k_usb_like = SCRIPT_TABLE(0);
const vezor_ll_ops_t k_file_like = SCRIPT_TABLE(1);
// Every slot empty.
const vezor_ll_ops_t k_empty = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr};

template <int I> bool s_open(vezor_ll_dev_t *ll)
{
    g_s[I].n_open++;
    if (ll->if_info.type != g_s[I].type && ll->if_info.type != DEV_IF_NONE)
        return false;
    ll->ops = I == 0 ? &k_usb_like : &k_file_like;
    return true;
}

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_s[0] = {DEV_IF_USB, 0, true, 0, 0, 0, 0};
        g_s[1] = {DEV_IF_FILE, 0, true, 0, 0, 0, 0};
        const vezor_ll_ops_t *const t[] = {&k_usb_like, &k_file_like};
        vz_ll_set_tables_for_test(t, 2);
    }
    void TearDown() override { vz_ll_set_tables_for_test(nullptr, 0); }
};

TEST_F(Dispatch, OpenTriesUsbFirstThenReplayAndHonoursAnOwnTable)
{
    struct {
        int line;
        vezor_dev_if_e type;
        const vezor_ll_ops_t *own;
        bool ok;
        const vezor_ll_ops_t *table;
        int usb_tries, file_tries;
    } rows[] = {
        {__LINE__, DEV_IF_FILE, nullptr, true, &k_file_like, 1, 1},
        {__LINE__, DEV_IF_USB, nullptr, true, &k_usb_like, 1, 0},
        {__LINE__, DEV_IF_NONE, nullptr, true, &k_usb_like, 1, 0},
        {__LINE__, DEV_IF_ETH, nullptr, false, nullptr, 1, 1},
        // A record that already names a table is never offered to another.
        {__LINE__, DEV_IF_FILE, &k_usb_like, false, &k_usb_like, 1, 0},
        {__LINE__, DEV_IF_FILE, &k_empty, false, &k_empty, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        g_s[0].n_open = g_s[1].n_open = 0;
        vezor_ll_dev_t ll = {};
        ll.if_info.type = r.type;
        ll.ops = r.own;
        EXPECT_EQ(vezor_ll_dev_open(&ll), r.ok);
        EXPECT_EQ(ll.ops, r.table);
        EXPECT_EQ(g_s[0].n_open, r.usb_tries);
        EXPECT_EQ(g_s[1].n_open, r.file_tries);

        g_s[0].n_open = g_s[1].n_open = 0;
        vezor_ll_dev_t by_fd = {};
        by_fd.if_info.type = r.type;
        by_fd.ops = r.own;
        EXPECT_EQ(vezor_ll_dev_open_by_fd(&by_fd, 3), r.ok);
        EXPECT_EQ(g_s[0].n_open + g_s[1].n_open, r.usb_tries + r.file_tries);
    }
    EXPECT_FALSE(vezor_ll_dev_open(nullptr));
}

TEST_F(Dispatch, ListingFillsUsbEntriesFirstAndTheReplayTableBehindThem)
{
    struct {
        int line;
        int usb_found, file_found, room;
        int total, file_calls, file_room;
    } rows[] = {
        {__LINE__, 2, 0, 4, 2, 1, 2},
        {__LINE__, 2, 1, 4, 3, 1, 2},
        {__LINE__, 2, 5, 4, 4, 1, 2},
        {__LINE__, 4, 1, 4, 4, 0, 0},
        {__LINE__, 2, 1, 2, 2, 0, 0},
        {__LINE__, 2, 1, 0, 0, 0, 0},
        {__LINE__, 2, 1, -1, 0, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        g_s[0].n_list = r.usb_found;
        g_s[1].n_list = r.file_found;
        g_s[0].n_list_calls = g_s[1].n_list_calls = 0;
        g_s[1].list_room = 0;
        vezor_ll_dev_t e[4] = {};
        EXPECT_EQ(vezor_ll_dev_list(e, r.room), r.total);
        EXPECT_EQ(g_s[0].n_list_calls, r.room > 0 ? 1 : 0);
        EXPECT_EQ(g_s[1].n_list_calls, r.file_calls);
        EXPECT_EQ(g_s[1].list_room, r.file_room);
        for (int i = 0; i < r.total; i++)
            EXPECT_EQ(e[i].if_info.type, i < r.usb_found ? DEV_IF_USB : DEV_IF_FILE) << i;
    }
}

TEST_F(Dispatch, EmptySlotsAndMissingDevicesGiveTheFailureValues)
{
    vezor_ll_dev_t none_table = {};
    vezor_ll_dev_t empty_table = {};
    empty_table.ops = &k_empty;
    vezor_ll_dev_t full = {};
    full.ops = &k_usb_like;
    uint32_t regs[2] = {};
    vezor_ll_param_item_t items[1] = {};
    uint8_t data[4] = {};

    for (vezor_ll_dev_t *ll : {static_cast<vezor_ll_dev_t *>(nullptr), &none_table, &empty_table}) {
        SCOPED_TRACE(ll == nullptr ? "null" : ll->ops ? "empty slots" : "no table");
        EXPECT_FALSE(vezor_ll_exe_cmd(ll, 1, 0xC0, 0, data, 4, 100));
        EXPECT_EQ(vezor_ll_tx_data(ll, data, 4), 0);
        EXPECT_FALSE(vezor_ll_cap_start(ll, 0, nullptr, nullptr));
        EXPECT_FALSE(vezor_ll_cap_stop(ll));
        EXPECT_EQ(vezor_ll_cap_seek(ll, 5, VZ_SEEK_SET), -1);
        EXPECT_FALSE(vezor_ll_dev_reset(ll, DEV_RST_USB));
        EXPECT_FALSE(vezor_ll_reg_write(ll, 1, 0, regs, 2));
        EXPECT_FALSE(vezor_ll_reg_read(ll, 1, 0, regs, 2));
        EXPECT_FALSE(vezor_ll_param_set(ll, items, 1));
        EXPECT_FALSE(vezor_ll_param_get(ll, items, 1));
        vezor_ll_dev_close(ll); // nothing to run, nothing to crash
        vezor_ll_cap_abort(ll);
        vezor_ll_cap_wait(ll);
    }
    // The same calls on a full table reach it.
    EXPECT_TRUE(vezor_ll_exe_cmd(&full, 1, 0xC0, 0, data, 4, 100));
    EXPECT_EQ(vezor_ll_tx_data(&full, data, 4), 4);
    EXPECT_EQ(vezor_ll_cap_seek(&full, 5, VZ_SEEK_SET), 5);
    EXPECT_TRUE(vezor_ll_param_get(&full, items, 1));

    // Start-up with an empty table: its init counts as failed.
    const vezor_ll_ops_t *const t[] = {&k_usb_like, &k_empty};
    vz_ll_set_tables_for_test(t, 2);
    EXPECT_FALSE(vezor_ll_init());
    vezor_ll_uninit();
    vezor_ll_set_debug(3);
}

TEST_F(Dispatch, InitStopsAtTheFirstFailingTransportAndNamesIt)
{
    vezor_init("");
    g_s[0].n_init = g_s[1].n_init = 0;
    std::string first, second;
    bool r1, r2;
    {
        vzt::LogCapture log(LOG_LEVEL_ERROR);
        g_s[0].init_ok = false;
        r1 = vezor_ll_init();
        first = log.text();
    }
    EXPECT_FALSE(r1);
    EXPECT_EQ(g_s[1].n_init, 0);
    EXPECT_NE(first.find("ll_init failed: ll[0]"), std::string::npos) << first;
    {
        vzt::LogCapture log(LOG_LEVEL_ERROR);
        g_s[0].init_ok = true;
        g_s[1].init_ok = false;
        r2 = vezor_ll_init();
        second = log.text();
    }
    EXPECT_FALSE(r2);
    EXPECT_NE(second.find("ll_init failed: ll[1]"), std::string::npos) << second;
    g_s[1].init_ok = true;
    EXPECT_TRUE(vezor_ll_init());
    vezor_uninit();
}

} // namespace
