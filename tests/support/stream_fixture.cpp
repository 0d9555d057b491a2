/*
 * Runs the external stream generator once per process into a temporary directory and loads every
 * scenario it wrote into a static map, which later calls only read. Each scenario is three files:
 * the stream's bytes (.bin), the frames it must yield (.frames, each a 24-byte descriptor followed
 * by frame_size data bytes), and the chunk plan (.plan, whitespace-separated triples). same_desc
 * compares two descriptors field by field.
 */
#include "stream_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "vz_test_util.h"

namespace vzt {

namespace {

StreamCase load(const TempDir &dir, const std::string &name)
{
    StreamCase c;
    std::string bin = read_file(dir.file(name + ".bin"));
    c.bytes.assign(bin.begin(), bin.end());
    std::string fr = read_file(dir.file(name + ".frames"));
    size_t pos = 0;
    // A trailing piece shorter than a descriptor is ignored, but a descriptor whose frame_size
    // runs past the file's end aborts.
    while (pos + 24 <= fr.size()) {
        StreamFrame f;
        std::memcpy(&f.desc, fr.data() + pos, 24);
        pos += 24;
        if (pos + f.desc.frame_size > fr.size())
            std::abort();
        f.data.assign(fr.begin() + (long)pos, fr.begin() + (long)(pos + f.desc.frame_size));
        pos += f.desc.frame_size;
        c.frames.push_back(std::move(f));
    }
    std::istringstream plan(read_file(dir.file(name + ".plan")));
    std::array<uint32_t, 3> row;
    // Triples are read until extraction fails, so a final incomplete triple is dropped.
    while (plan >> row[0] >> row[1] >> row[2])
        c.plan.push_back(row);
    return c;
}

} // namespace

const StreamCase &stream_case_in(const std::string &src_dir, const std::string &name)
{
    static std::once_flag once;
    static std::map<std::string, StreamCase> cases;
    // Only the first call's src_dir is used; call_once also makes the filled map visible to every
    // later lookup, and an unknown name aborts.
    std::call_once(once, [&src_dir] {
        TempDir dir;
        std::string cmd =
            "/usr/bin/python3 " + src_dir + "/tests/support/stream_gen.py " + dir.path();
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "stream generator failed: %s\n", cmd.c_str());
            std::abort();
        }
        for (const char *n : {"clean", "damaged", "cache", "builder"})
            cases[n] = load(dir, n);
    });
    auto it = cases.find(name);
    if (it == cases.end())
        std::abort();
    return it->second;
}

bool same_desc(const vz_frame_desc_t &a, const vz_frame_desc_t &b)
{
    return a.frame_size == b.frame_size && a.frame_idx == b.frame_idx &&
           a.frame_format == b.frame_format && std::memcmp(a.fmt.raw, b.fmt.raw, 12) == 0 &&
           a.ext == b.ext;
}

} // namespace vzt
