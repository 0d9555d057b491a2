// A record walker and a record builder for recording files, written from
// the file layout alone: they share no code with the library's reader and
// writer, so tests can check the bytes the writer produces and hand-build
// inputs the writer never makes (old layout, junk between records).
#ifndef VZT_ONI_WALK_H
#define VZT_ONI_WALK_H

#include <cstdint>
#include <string>
#include <vector>

namespace vzt {

struct OniRecord {
    uint64_t offset = 0;
    uint32_t type = 0, node_id = 0, fields_size = 0, payload_size = 0;
    uint64_t undo = 0;
    std::string fields;  // after the record header
    std::string payload;
};

struct OniFile {
    std::string id;
    uint8_t ver_major = 0, ver_minor = 0;
    uint16_t ver_maintenance = 0;
    uint32_t ver_build = 0;
    uint64_t max_timestamp = 0;
    uint32_t max_node_id = 0;
    std::vector<OniRecord> records;
};

// Walks the records back to back from offset 24. False (with a reason) when
// a record does not start with the magic or runs past the end.
bool oni_walk(const std::string &bytes, OniFile *out, std::string *why);

// Reads fields in order; any read past the end sets 'bad'.
class OniFields {
public:
    explicit OniFields(const std::string &s) : s_(s) {}
    uint32_t u32();
    uint64_t u64();
    double f64();
    std::string str();          // u32 length (zero byte included), then the bytes
    uint32_t last_str_len = 0;  // the length field of the last str()
    std::string bytes(size_t n);
    bool at_end() const { return i_ == s_.size(); }
    bool bad = false;

private:
    const std::string &s_;
    size_t i_ = 0;
};

// Little-endian byte builders.
void put_u16(std::string &s, uint16_t v);
void put_u32(std::string &s, uint32_t v);
void put_u64(std::string &s, uint64_t v);
void put_str(std::string &s, const std::string &v); // length with the zero byte

// A file header of the given version; 'max_node_id' as stored.
std::string oni_file_header(uint8_t major, uint8_t minor, uint16_t maint, uint32_t max_node_id);
// One record: 28-byte header (24 with a 4-byte undo position when 'old').
std::string oni_record(uint32_t type, uint32_t node_id, const std::string &fields,
                       const std::string &payload = "", uint64_t undo = 0, bool old = false);

} // namespace vzt

#endif
