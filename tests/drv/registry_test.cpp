// The chip-driver registry: lookup by the product string's middle field and
// the one-device-per-row rule.
#include <gtest/gtest.h>

#include <cstring>

#include "drv/vz_drv_registry.h"

namespace {

// Builds a zeroed device record with only the product field set; snprintf cuts the string to the
// field's size and always ends it with a NUL, unlike the record built in the terminator test
// below.
vezor_dev_t with_product(const char *product)
{
    vezor_dev_t d = {};
    std::snprintf(d.product, sizeof d.product, "%s", product);
    return d;
}

TEST(DrvRegistry, FindsTheRowByTheMiddleFieldExactly)
{
    // Each row keeps its __LINE__ for SCOPED_TRACE. The field between the first two dashes must
    // equal a row's code exactly: a case change (A-m5-B), a longer field (A-M50-B), a field with
    // no closing dash (A-M1) or an empty first field (-M1-B) all miss, while text after the
    // closing dash (A-M1-B-extra) is ignored.
    struct {
        int line;
        const char *product;
        int row; // -1: none
    } rows[] = {
        {__LINE__, "A-M1-B", 1},        {__LINE__, "A-M1", -1},       {__LINE__, "A-X9-B", -1},
        {__LINE__, "A-M5-B", 9},        {__LINE__, "A-m5-B", -1},     {__LINE__, "A-M50-B", -1},
        {__LINE__, "m5", -1},           {__LINE__, "M50", -1},        {__LINE__, "VZ-K0-320", 0},
        {__LINE__, "X-Q570V4-Y", 7},    {__LINE__, "X-Q570-Y", -1},   {__LINE__, "-M1-B", -1},
        {__LINE__, "A-M1-B-extra", 1},  {__LINE__, "", -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        vezor_dev_t d = with_product(r.product);
        vezor_drv_t *found = vezor_drv_find(&d);
        if (r.row < 0)
            EXPECT_EQ(found, nullptr);
        else
            EXPECT_EQ(found, &vezor_drv_table[r.row]);
    }
    EXPECT_EQ(vezor_drv_find(nullptr), nullptr);
}

TEST(DrvRegistry, RowsKeepTheirDriverTables)
{
    // Row order is fixed: row 0 is TI, rows 1 to 3 and 8 to 9 are EPC, rows 4 to 7 are IMX, and
    // every row's private pointer is still null here.
    const vezor_drv_ops_t *expect[VZ_DRV_TABLE_ROWS] = {
        &ti_drv_ops,  &epc_drv_ops, &epc_drv_ops, &epc_drv_ops, &imx_drv_ops,
        &imx_drv_ops, &imx_drv_ops, &imx_drv_ops, &epc_drv_ops, &epc_drv_ops,
    };
    for (int i = 0; i < VZ_DRV_TABLE_ROWS; i++) {
        EXPECT_EQ(vezor_drv_table[i].ops, expect[i]) << i;
        EXPECT_EQ(vezor_drv_table[i].priv, nullptr) << i;
    }
    static_assert(sizeof(vezor_drv_ops_t) == 24 * sizeof(void *), "24 slots, nothing after");
}

TEST(DrvRegistry, ProductFieldWithoutTerminatorIsReadWithinTheRecord)
{
    // 32 bytes of product with no NUL: the scan must stop at the field's end.
    vezor_dev_t *d = new vezor_dev_t();
    std::memset(d->product, 'M', sizeof d->product);
    std::memcpy(d->product, "A-M1-", 5);
    EXPECT_EQ(vezor_drv_find(d), &vezor_drv_table[1]);
    delete d;
}

TEST(DrvRegistry, ARowServesOneDeviceAtATime)
{
    vezor_drv_t *row = &vezor_drv_table[2];
    vezor_dev_t a = {}, b = {};
    ASSERT_TRUE(vz_drv_claim(row, &a));
    EXPECT_TRUE(vz_drv_claim(row, &a)); // the holder may claim again
    EXPECT_FALSE(vz_drv_claim(row, &b));
    EXPECT_TRUE(vz_drv_claim(&vezor_drv_table[3], &b)); // rows sharing a table are separate
    vz_drv_release(row, &b);                             // not the holder: no effect
    EXPECT_FALSE(vz_drv_claim(row, &b));
    vz_drv_release(row, &a);
    EXPECT_TRUE(vz_drv_claim(row, &b));
    // Both rows are released at the end, since the registry table is shared by every test in the
    // process.
    vz_drv_release(row, &b);
    vz_drv_release(&vezor_drv_table[3], &b);
}

} // namespace
