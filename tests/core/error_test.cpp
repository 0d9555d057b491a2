// Result-code texts and the inert telemetry hooks.
#include <gtest/gtest.h>

#include <string>

#include "base/vztele.h"
#include "vezor.h"

namespace {

// The table pins the known codes' names and also the gaps between them. The unused codes -1, -4
// and -6, the positive 1, the first code below the lowest known one, and INT32_MIN all return the
// same placeholder text. So the lookup has to answer for any int32 value, not just the listed
// ones.
TEST(ErrorName, Table)
{
    struct {
        int32_t code;
        const char *text;
    } cases[] = {
        {0, "OK"},
        {3, "VEZOR_ERR_CAP_FRAME_DISCARD"},
        {-2, "VEZOR_ERR_CAP_WRONG_STATE"},
        {-3, "VEZOR_ERR_CAP_CANCEL"},
        {-5, "VEZOR_ERR_CAP_TIMEOUT"},
        {-7, "VEZOR_ERR_CAP_STALL"},
        {-8, "VEZOR_ERR_CAP_ERROR"},
        {-9, "VEZOR_ERR_CAP_EOF"},
        {-10, "VEZOR_ERR_CAP_UNKNOWN"},
        {-1, "**UNKNOWN**"},
        {-4, "**UNKNOWN**"},
        {-6, "**UNKNOWN**"},
        {1, "**UNKNOWN**"},
        {-11, "**UNKNOWN**"},
        {INT32_MIN, "**UNKNOWN**"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(vezor_error_name(c.code), c.text) << c.code;
}

TEST(Telemetry, HooksAreInertWithoutABackend)
{
    uint8_t flag = 1;
    vztele_param_t rows[] = {{"f_en_hysteresis", VZTELE_TYPE_BOOL, &flag}};
    vztele_init();
    EXPECT_FALSE(vztele_is_enabled());
    // With no backend, init leaves telemetry off and register returns a null handle. Sync and
    // unregister must then accept that null handle. The final check that flag still reads 1 shows
    // that sync wrote nothing into the registered row.
    void *h = vztele_register(rows, 1);
    EXPECT_EQ(h, nullptr);
    vztele_sync(h, 1);
    vztele_unregister(h);
    vztele_uninit();
    EXPECT_FALSE(vztele_is_enabled());
    EXPECT_EQ(flag, 1);
}

} // namespace
