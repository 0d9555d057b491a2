// Transport dispatch: which table a call reaches, in which order, and what
// an empty slot or a missing device gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/vz_log.h"
#include "ll/vz_ll.h"
#include "log_capture.h"
#include "vzt_fake_ll.h"

namespace {

using vzt::fake_cam;
using vzt::fake_ll_table;

// Every slot empty.
const vezor_ll_ops_t k_empty = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr};

// The fake transport's two tables stand in for USB (table 0) and the replay
// file (table 1); each takes records of its own interface type only.
class Dispatch : public ::testing::Test {
protected:
    // Clears every accepted interface type on both fake tables, then lets table 0 take type 0 and
    // table 1 type 2. A type neither table has set, such as DEV_IF_ETH in the open rows, is then
    // refused by both.
    void SetUp() override
    {
        for (int t = 0; t < 2; t++) {
            for (bool &b : fake_cam(t).open_types)
                b = false;
        }
        fake_cam(0).open_types[0] = true; // USB (and a record of no type)
        fake_cam(1).open_types[2] = true; // replay file
    }
    vzt::FakeLL ll_{2};
    const vezor_ll_ops_t *const usb_like_ = &fake_ll_table(0);
    const vezor_ll_ops_t *const file_like_ = &fake_ll_table(1);
};

TEST_F(Dispatch, OpenTriesUsbFirstThenReplayAndHonoursAnOwnTable)
{
    // Each row gives the record's type and any table it already names. It then gives whether open
    // succeeds, which table the record ends with, and how many opens each fake saw. A DEV_IF_FILE
    // record is offered to the USB table once, refused, then taken by the replay table: 1 and 1.
    struct {
        int line;
        vezor_dev_if_e type;
        const vezor_ll_ops_t *own;
        bool ok;
        const vezor_ll_ops_t *table;
        int usb_tries, file_tries;
    } rows[] = {
        {__LINE__, DEV_IF_FILE, nullptr, true, file_like_, 1, 1},
        {__LINE__, DEV_IF_USB, nullptr, true, usb_like_, 1, 0},
        {__LINE__, DEV_IF_NONE, nullptr, true, usb_like_, 1, 0},
        {__LINE__, DEV_IF_ETH, nullptr, false, nullptr, 1, 1},
        // A record that already names a table is never offered to another.
        {__LINE__, DEV_IF_FILE, usb_like_, false, usb_like_, 1, 0},
        {__LINE__, DEV_IF_FILE, &k_empty, false, &k_empty, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        // Counters are zeroed per row so each row's tries are counted alone.
        fake_cam(0).n_open = fake_cam(1).n_open = 0;
        vezor_ll_dev_t ll = {};
        ll.if_info.type = r.type;
        ll.ops = r.own;
        EXPECT_EQ(vezor_ll_dev_open(&ll), r.ok);
        EXPECT_EQ(ll.ops, r.table);
        EXPECT_EQ(fake_cam(0).n_open, r.usb_tries);
        EXPECT_EQ(fake_cam(1).n_open, r.file_tries);

        // The same record opened by descriptor 3 must succeed or fail alike. Only the sum of tries
        // is compared, so which table counts them is left open.
        fake_cam(0).n_open = fake_cam(1).n_open = 0;
        vezor_ll_dev_t by_fd = {};
        by_fd.if_info.type = r.type;
        by_fd.ops = r.own;
        EXPECT_EQ(vezor_ll_dev_open_by_fd(&by_fd, 3), r.ok);
        EXPECT_EQ(fake_cam(0).n_open + fake_cam(1).n_open, r.usb_tries + r.file_tries);
    }
    // A null record is refused without reaching either table.
    EXPECT_FALSE(vezor_ll_dev_open(nullptr));
}

TEST_F(Dispatch, ListingFillsUsbEntriesFirstAndTheReplayTableBehindThem)
{
    // Inputs are the entries each fake reports and the room passed in; outputs are the returned
    // total and how often and with what room the replay table was asked. Example: 2 USB, 5 replay,
    // room 4 fills 2 USB slots, asks the replay table with room 2, and returns 4.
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
        fake_cam(0).n_list = r.usb_found;
        fake_cam(1).n_list = r.file_found;
        fake_cam(0).n_list_calls = fake_cam(1).n_list_calls = 0;
        fake_cam(1).last_list_room = 0;
        vezor_ll_dev_t e[4] = {};
        EXPECT_EQ(vezor_ll_dev_list(e, r.room), r.total);
        // With room 0 or negative the USB table is never asked, and the rows show the replay table
        // is not asked either.
        EXPECT_EQ(fake_cam(0).n_list_calls, r.room > 0 ? 1 : 0);
        EXPECT_EQ(fake_cam(1).n_list_calls, r.file_calls);
        EXPECT_EQ(fake_cam(1).last_list_room, r.file_room);
        // Order holds: the first usb_found entries are USB, and the rest are replay entries.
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
    full.ops = usb_like_;
    uint32_t regs[2] = {};
    vezor_ll_param_item_t items[1] = {};
    uint8_t data[4] = {};

    // There are three ways to have nothing to call: no record, a record with no table, or a table
    // whose slots are all empty. Each call must return its failure value: false, 0 bytes, or -1
    // from seek.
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
    // The full table's results pass through unchanged: 4 bytes sent, seek landing at 5.
    EXPECT_EQ(vezor_ll_tx_data(&full, data, 4), 4);
    EXPECT_EQ(vezor_ll_cap_seek(&full, 5, VZ_SEEK_SET), 5);
    EXPECT_TRUE(vezor_ll_param_get(&full, items, 1));

    // Start-up with an empty table: its init counts as failed.
    const vezor_ll_ops_t *const t[] = {usb_like_, &k_empty};
    // Replaces the table list the init walk uses with one whose second table has every slot empty.
    // Uninit and set_debug afterwards must also get past those empty slots.
    vz_ll_set_tables_for_test(t, 2);
    EXPECT_FALSE(vezor_ll_init());
    vezor_ll_uninit();
    vezor_ll_set_debug(3);
}

TEST_F(Dispatch, InitStopsAtTheFirstFailingTransportAndNamesIt)
{
    vezor_init("");
    fake_cam(0).n_init = fake_cam(1).n_init = 0;
    std::string first, second;
    bool r1, r2;
    {
        // Captures error-level lines only while this scope lasts, so each string holds one init's
        // messages.
        vzt::LogCapture log(LOG_LEVEL_ERROR);
        fake_cam(0).fail_init = true;
        r1 = vezor_ll_init();
        first = log.text();
    }
    EXPECT_FALSE(r1);
    // Table 1 was never initialised, so the walk stopped at table 0's failure.
    EXPECT_EQ(fake_cam(1).n_init, 0);
    EXPECT_NE(first.find("ll_init failed: ll[0]"), std::string::npos) << first;
    {
        vzt::LogCapture log(LOG_LEVEL_ERROR);
        fake_cam(0).fail_init = false;
        fake_cam(1).fail_init = true;
        r2 = vezor_ll_init();
        second = log.text();
    }
    EXPECT_FALSE(r2);
    // The message names the index of the table that failed, here the second.
    EXPECT_NE(second.find("ll_init failed: ll[1]"), std::string::npos) << second;
    fake_cam(1).fail_init = false;
    // With both failure flags cleared, init succeeds over both tables.
    EXPECT_TRUE(vezor_ll_init());
    vezor_uninit();
}

} // namespace
