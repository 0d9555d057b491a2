/*
 * Parses and builds the recording file layout by hand, all little endian: a 24-byte file header,
 * then records back to back, each with the magic "NIR\0", four 32-bit fields, a 64-bit undo
 * position, its fields and its payload. oni_walk splits a byte image into OniRecord entries and
 * stops at the first malformed one. OniFields then reads a record's fields in order, and the put_
 * helpers, oni_file_header and oni_record produce the same layout.
 */
#include "oni_walk.h"

#include <cstring>

namespace vzt {

namespace {

// Assembles n bytes from 'at', least significant first, by walking from the highest byte down and
// shifting; bytes 34 12 with n = 2 give 0x1234. Callers check the bounds.
uint64_t le(const std::string &s, size_t at, int n)
{
    uint64_t v = 0;
    for (int k = n - 1; k >= 0; k--)
        v = (v << 8) | static_cast<uint8_t>(s[at + k]);
    return v;
}

} // namespace

bool oni_walk(const std::string &b, OniFile *out, std::string *why)
{
    *out = OniFile();
    if (b.size() < 24) {
        *why = "short file header";
        return false;
    }
    out->id = b.substr(0, 4);
    out->ver_major = static_cast<uint8_t>(b[4]);
    out->ver_minor = static_cast<uint8_t>(b[5]);
    out->ver_maintenance = static_cast<uint16_t>(le(b, 6, 2));
    out->ver_build = static_cast<uint32_t>(le(b, 8, 4));
    out->max_timestamp = le(b, 12, 8);
    out->max_node_id = static_cast<uint32_t>(le(b, 20, 4));
    size_t at = 24;
    while (at < b.size()) {
        if (b.size() - at < 28) {
            *why = "short record header at " + std::to_string(at);
            return false;
        }
        if (b.compare(at, 4, std::string("NIR\0", 4)) != 0) {
            *why = "no magic at " + std::to_string(at);
            return false;
        }
        OniRecord r;
        r.offset = at;
        r.type = static_cast<uint32_t>(le(b, at + 4, 4));
        r.node_id = static_cast<uint32_t>(le(b, at + 8, 4));
        r.fields_size = static_cast<uint32_t>(le(b, at + 12, 4));
        r.payload_size = static_cast<uint32_t>(le(b, at + 16, 4));
        r.undo = le(b, at + 20, 8);
        // fields_size counts the 28-byte header itself, and the sum is taken in 64 bits so two
        // large sizes cannot wrap. For fields_size 40 and payload_size 100, fields holds 12 bytes
        // and the next record starts 140 bytes on.
        if (r.fields_size < 28 || b.size() - at < (uint64_t)r.fields_size + r.payload_size) {
            *why = "record at " + std::to_string(at) + " runs past the end";
            return false;
        }
        r.fields = b.substr(at + 28, r.fields_size - 28);
        r.payload = b.substr(at + r.fields_size, r.payload_size);
        at += (size_t)r.fields_size + r.payload_size;
        out->records.push_back(std::move(r));
    }
    return true;
}

uint32_t OniFields::u32()
{
    // bad is sticky: once a read falls short, every later read returns 0 or empty and does not
    // move. i_ never passes the size, so the subtraction cannot wrap.
    if (bad || s_.size() - i_ < 4) {
        bad = true;
        return 0;
    }
    uint32_t v = static_cast<uint32_t>(le(s_, i_, 4));
    i_ += 4;
    return v;
}

uint64_t OniFields::u64()
{
    if (bad || s_.size() - i_ < 8) {
        bad = true;
        return 0;
    }
    uint64_t v = le(s_, i_, 8);
    i_ += 8;
    return v;
}

double OniFields::f64()
{
    uint64_t u = u64();
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

std::string OniFields::bytes(size_t n)
{
    if (bad || s_.size() - i_ < n) {
        bad = true;
        return "";
    }
    std::string v = s_.substr(i_, n);
    i_ += n;
    return v;
}

std::string OniFields::str()
{
    last_str_len = u32();
    std::string v = bytes(last_str_len);
    // The length includes the zero byte, so "ab" is stored as 3, a, b, 0. A zero length, or a last
    // byte that is not zero, marks the reader bad.
    if (bad || v.empty() || v.back() != '\0') {
        bad = true;
        return "";
    }
    v.pop_back();
    return v;
}

void put_u16(std::string &s, uint16_t v)
{
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string &s, uint32_t v)
{
    for (int k = 0; k < 4; k++)
        s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

void put_u64(std::string &s, uint64_t v)
{
    for (int k = 0; k < 8; k++)
        s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

void put_str(std::string &s, const std::string &v)
{
    put_u32(s, static_cast<uint32_t>(v.size() + 1));
    s += v;
    s.push_back('\0');
}

std::string oni_file_header(uint8_t major, uint8_t minor, uint16_t maint, uint32_t max_node_id)
{
    std::string s = "NI10";
    s.push_back(static_cast<char>(major));
    s.push_back(static_cast<char>(minor));
    put_u16(s, maint);
    put_u32(s, 0);
    // The build number is written as 0 and the largest timestamp as all ones.
    put_u64(s, ~0ull);
    put_u32(s, max_node_id);
    return s;
}

std::string oni_record(uint32_t type, uint32_t node_id, const std::string &fields,
                       const std::string &payload, uint64_t undo, bool old)
{
    uint32_t hsz = old ? 24 : 28;
    std::string s("NIR\0", 4);
    put_u32(s, type);
    put_u32(s, node_id);
    put_u32(s, hsz + static_cast<uint32_t>(fields.size()));
    put_u32(s, static_cast<uint32_t>(payload.size()));
    if (old)
        put_u32(s, static_cast<uint32_t>(undo));
    else
        put_u64(s, undo);
    return s + fields + payload;
}

} // namespace vzt
