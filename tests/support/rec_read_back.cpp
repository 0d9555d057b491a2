/*
 * Reads a recording with the library's reader into a ReadBack. Properties arrive through the
 * on_prop callback during open and frame reads, tagged with the stream current at that moment.
 * Frames are copied out one at a time into lists keyed by stream name. The lookup methods filter
 * props by stream and name in file order, so last and i64 see the latest value.
 */
#include "rec_read_back.h"

#include <cstring>

#include "record/vz_oni.h"

namespace vzt {

namespace {

void on_prop(oni_reader_t *r, int kind, const char *name, const void *value, uint32_t size,
             void *arg)
{
    auto *rb = static_cast<ReadBack *>(arg);
    oni_istream_t *s = oni_reader_get_cur_stream(r);
    std::string v(static_cast<const char *>(value), size);
    if (kind == ONI_PROP_STRING)
        v = std::string(v.c_str()); // up to the zero byte
    // A missing or nameless current stream is recorded as "?".
    rb->props.push_back({s && s->name ? s->name : "?", kind, name, v});
}

int64_t as_i64(const Prop &p)
{
    // Only 8-byte values count as integers and are copied in host byte order; any other size reads
    // as -1, the same as a missing property.
    int64_t v = -1;
    if (p.value.size() == 8)
        std::memcpy(&v, p.value.data(), 8);
    return v;
}

} // namespace

std::vector<const Prop *> ReadBack::all(const std::string &stream, const std::string &name) const
{
    std::vector<const Prop *> out;
    for (const Prop &p : props)
        if (p.stream == stream && p.name == name)
            out.push_back(&p);
    return out;
}

const Prop *ReadBack::last(const std::string &stream, const std::string &name) const
{
    auto v = all(stream, name);
    return v.empty() ? nullptr : v.back();
}

int64_t ReadBack::i64(const std::string &stream, const std::string &name) const
{
    const Prop *p = last(stream, name);
    return p ? as_i64(*p) : -1;
}

std::vector<int64_t> ReadBack::all_i64(const std::string &stream, const std::string &name) const
{
    std::vector<int64_t> out;
    for (const Prop *p : all(stream, name))
        out.push_back(as_i64(*p));
    return out;
}

ReadBack read_back(const std::string &path)
{
    ReadBack rb;
    oni_reader_t *r = oni_reader_open(path.c_str(), on_prop, &rb);
    // When the file cannot be opened, opened stays false and the result is empty.
    if (!r)
        return rb;
    rb.opened = true;
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
        int n = oni_reader_get_frame(r, buf.data(), (uint32_t)buf.size(), nullptr, nullptr);
        if (n <= 0)
            break;
        oni_istream_t *s = oni_reader_get_cur_stream(r);
        rb.frames[s && s->name ? s->name : "?"].emplace_back(
            reinterpret_cast<const char *>(buf.data()), (size_t)n);
    }
    for (int i = 0; i < oni_reader_get_stream_count(r); i++) {
        oni_istream_t *s = oni_reader_get_stream(r, i);
        if (s && s->name)
            rb.stream_names.push_back(s->name);
    }
    oni_reader_close(r);
    return rb;
}

} // namespace vzt
