// Recording reader and depth codecs on arbitrary bytes. The input is read as
// a recording (open, every stream's frames, seeks, rewind, raw reads), fed
// to both decompressors, and taken as samples for a compress/decompress
// round trip, which must give the samples back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "record/vz_oni.h"

namespace {

// Inputs over 1 MiB are skipped; this also bounds the memfd and the codec buffers, which grow with
// the input (64 spare samples for decoding, 5 bytes per sample for compressing).
constexpr size_t kMaxInput = 1 << 20;
// Every frame read gets 16 KiB of room, and a result above that fails the capacity check.
constexpr uint32_t kFrameCap = 1 << 14;

// Aborting makes the fuzzer record a crash, with the failed property named on stderr.
void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

// Called by oni_reader_open for each property it parses. A string's size must count its terminator
// ("ab" gives 3), numbers must be 8 bytes, and a general value must be non-null unless empty. Any
// other kind fails the last check.
void on_prop(oni_reader_t *r, int kind, const char *name, const void *value, uint32_t size, void *)
{
    check(r && name && std::strlen(name) < 1u << 20, "property name");
    if (kind == ONI_PROP_STRING)
        check(std::strlen(static_cast<const char *>(value)) + 1 == size, "string value size");
    else if (kind == ONI_PROP_INT || kind == ONI_PROP_REAL)
        check(size == 8, "number size");
    else
        check(kind == ONI_PROP_GENERAL && (size == 0 || value), "general value");
    // Queries the current stream from inside the callback, while the reader is still mid-open.
    oni_reader_get_cur_stream(r);
}

void read_recording(const uint8_t *data, size_t size)
{
    // The memfd is made once per process (static) and reused; truncating before each write drops
    // the tail of a longer earlier input.
    static int fd = memfd_create("fuzz_record", 0);
    check(fd >= 0, "memfd");
    check(ftruncate(fd, 0) == 0, "truncate");
    // Empty input writes nothing, and the reader then opens an empty file.
    check(size == 0 || pwrite(fd, data, size, 0) == (ssize_t)size, "write input");
    char path[64];
    // The reader takes a file name, so the memfd is reached through its /proc/self/fd entry.
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    oni_reader_t *r = oni_reader_open(path, on_prop, nullptr);
    // Refusing hostile input at open is an accepted outcome.
    if (!r)
        return;
    std::vector<uint8_t> buf(kFrameCap);
    int count = oni_reader_get_stream_count(r);
    check(count >= 0 && count <= (int)ONI_MAX_STREAMS, "stream count");
    for (int i = 0; i < count; i++) {
        oni_istream_t *s = oni_reader_get_stream(r, i);
        check(s != nullptr, "known stream");
        // At most 64 frames per stream to bound run time; a zero or negative result ends the
        // stream.
        for (int n = 0; n < 64; n++) {
            int got = oni_istream_get_frame(s, buf.data(), kFrameCap, nullptr, nullptr);
            check(got <= (int)kFrameCap, "frame within capacity");
            if (got <= 0)
                break;
        }
        // The seek offset comes from the last input byte: byte % 7 gives 0..6, minus 2 gives -2..4
        // (byte 10 gives 3 - 2 = 1). The same offset is tried with each whence 0, 1, 2.
        int offset = size > 0 ? data[size - 1] % 7 - 2 : 0;
        for (int whence = 0; whence < 3; whence++) {
            int idx = oni_istream_seek_frame(s, offset, whence);
            // A successful seek must return the stream's new frame_index, and with a known count
            // that index may equal frame_count but not exceed it.
            check(idx == -1 || (uint32_t)idx == s->frame_index, "seek result is the index");
            check(idx == -1 || s->frame_count == ONI_FRAME_COUNT_UNKNOWN ||
                      (uint32_t)idx <= s->frame_count,
                  "seek within the count");
            // Reads a frame at wherever the seek left the stream.
            oni_istream_get_frame(s, buf.data(), kFrameCap, nullptr, nullptr);
        }
    }
    // Rewind must succeed on any reader that opened, then up to 64 frames are read at reader
    // level.
    check(oni_reader_rewind(r) == 0, "rewind");
    for (int n = 0; n < 64; n++)
        if (oni_reader_get_frame(r, buf.data(), kFrameCap, nullptr, nullptr) <= 0)
            break;
    oni_reader_close(r);
}

void codecs(const uint8_t *data, size_t size)
{
    // n is the output capacity in bytes (2 per sample) going in and the decoded length coming out;
    // the second check requires it never to grow past the capacity.
    std::vector<uint16_t> out(size + 64);
    uint32_t n = (uint32_t)out.size() * 2;
    int rc = oni_16z_decompress(data, (uint32_t)size, out.data(), &n);
    // Only results 0, 4 and 5 are accepted from hostile data; anything else aborts.
    check(rc == 0 || rc == 4 || rc == 5, "16z result");
    check(n <= out.size() * 2, "16z output size");
    // The first call overwrote n, so the capacity is reset before the second decoder.
    n = (uint32_t)out.size() * 2;
    rc = oni_16zt_decompress(data, (uint32_t)size, out.data(), &n);
    check(rc == 0 || rc == 4 || rc == 5, "16zT result");

    // Round trip: the input's samples (aligned copy) through both coders.
    size_t count = size / 2;
    if (count == 0)
        return;
    std::vector<uint16_t> in(count);
    // Copying into a uint16_t vector aligns the samples, since data may be unaligned; an odd
    // trailing byte is dropped (7 bytes give 3 samples).
    std::memcpy(in.data(), data, count * 2);
    std::vector<uint8_t> z(count * 5 + 16); // table (2 per sample at most) and 3 per sample
    for (int table = 0; table < 2; table++) {
        // 16zT over depth-like values: its table is as large as the max value.
        uint32_t max_value = 1;
        if (table)
            for (uint16_t &v : in) {
                v &= 0x0FFF;
                max_value = v >= max_value ? v + 1u : max_value;
            }
        // zn goes in as capacity and comes back as the compressed length, which is the exact size
        // of the copy made below.
        uint32_t zn = (uint32_t)z.size();
        rc = table ? oni_16zt_compress(in.data(), (uint32_t)count * 2, z.data(), &zn, max_value)
                   : oni_16z_compress(in.data(), (uint32_t)count * 2, z.data(), &zn);
        if (rc != 0) {
            check(rc == 5, "compress refuses only what it cannot represent");
            continue;
        }
        // Decode from an exact-size copy so a read past the end is seen.
        uint8_t *exact = static_cast<uint8_t *>(std::malloc(zn));
        std::memcpy(exact, z.data(), zn);
        std::vector<uint16_t> back(count);
        uint32_t bn = (uint32_t)count * 2;
        rc = table ? oni_16zt_decompress(exact, zn, back.data(), &bn)
                   : oni_16z_decompress(exact, zn, back.data(), &bn);
        std::free(exact);
        // Decoding must succeed, fill exactly count * 2 bytes and reproduce the samples.
        check(rc == 0 && bn == count * 2 && back == in, "round trip");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Oversized inputs return before any stage runs.
    if (size > kMaxInput)
        return 0;
    // Both stages see the same bytes, so one input exercises the reader and the codecs.
    read_recording(data, size);
    codecs(data, size);
    return 0;
}
