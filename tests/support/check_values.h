// Published check values of the 16-bit checksums, and a check of a checksum
// function against such a table.
#ifndef VZT_CHECK_VALUES_H
#define VZT_CHECK_VALUES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vzt {

struct CheckValue {
    int line;
    const char *text;
    uint16_t want;
};

// Fletcher-16, modulus 255, seed 0.
inline const std::vector<CheckValue> &fletcher16_values()
{
    static const std::vector<CheckValue> rows = {
        {__LINE__, "abcde", 0xC8F0},
        {__LINE__, "abcdef", 0x2057},
        {__LINE__, "abcdefgh", 0x0627},
    };
    return rows;
}

// sum(bytes, length) over each row's text gives the row's value.
template <class Sum> void expect_check_values(Sum sum, const std::vector<CheckValue> &rows)
{
    for (const CheckValue &r : rows)
        EXPECT_EQ(sum(reinterpret_cast<const uint8_t *>(r.text), std::strlen(r.text)), r.want)
            << "\"" << r.text << "\", line " << r.line;
}

} // namespace vzt

#endif
