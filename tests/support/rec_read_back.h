// A capture recording read back with the library's recording reader: every
// property with the stream it belongs to, and the frames by stream name.
#ifndef VZT_REC_READ_BACK_H
#define VZT_REC_READ_BACK_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vzt {

struct Prop {
    std::string stream;
    int kind;
    std::string name;
    std::string value;
};

struct ReadBack {
    bool opened = false;
    std::vector<Prop> props;
    std::map<std::string, std::vector<std::string>> frames; // by stream name
    std::vector<std::string> stream_names;

    std::vector<const Prop *> all(const std::string &stream, const std::string &name) const;
    const Prop *last(const std::string &stream, const std::string &name) const;
    // The last integer property of that name, -1 when there is none.
    int64_t i64(const std::string &stream, const std::string &name) const;
    // Every integer property of that name, in file order.
    std::vector<int64_t> all_i64(const std::string &stream, const std::string &name) const;
};

ReadBack read_back(const std::string &path);

} // namespace vzt

#endif
