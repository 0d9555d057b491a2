#!/usr/bin/python3
"""Writes camera frame streams and the frames a reader must get out of them.

Independent of the library: its own header layout, Fletcher-16 and data
checksum, written from the wire description. For each scenario NAME it writes
  NAME.bin     the byte stream
  NAME.frames  the frames to be delivered, in order: per frame
               <u32 size, u16 index, u16 format, 12 format bytes, u32 word 20>
               followed by the frame bytes
  NAME.plan    one line per chunk: header offset, chunk length, meta length
Usage: stream_gen.py OUTDIR
"""
import random
import struct
import sys


def fletcher16(data):
    s1 = s2 = 0
    for b in data:
        s1 = (s1 + b) % 255
        s2 = (s2 + s1) % 255
    return s2 << 8 | s1


def word_sum(data):
    n = len(data) // 4
    return sum(struct.unpack_from("<%dI" % n, data)) & 0xFFFFFFFF if n else 0


def header(counter, chunk_len, size, idx, fmt, fmtbytes, ext, bound, flags, bad_hash=False):
    body = struct.pack("<HHIIHH12sIBB", 0x98FB, counter & 0xFFFF, chunk_len, size, idx & 0xFFFF,
                       fmt, fmtbytes, ext, bound, flags)
    h = fletcher16(body)
    if bad_hash:
        h ^= 0x0100
    return body + struct.pack("<H", h)


class Stream:
    def __init__(self, seed):
        self.rnd = random.Random(seed)
        self.out = bytearray()
        self.want = bytearray()
        self.plan = []
        self.counter = 0

    def payload(self, n):
        return bytes(self.rnd.getrandbits(8) for _ in range(n))

    def garbage(self, n):
        # No FB 98 pair can arise inside or at the edges of garbage.
        return bytes(0x99 if b == 0x98 else b for b in self.payload(n))

    def fmtbytes(self, fmt):
        if fmt < 256:  # width, height, CB and IB temperature, packed time
            return struct.pack("<HHhhI", 320, 240, -123, 456, 0x12345)
        return struct.pack("<IIBBH", 640, 480, 16, 3, 7)

    def chunk(self, data, size, idx, fmt=1, bound=0, cksum=False, meta=0, skip=0,
              bad_hash=False, bad_sum=False):
        """One header plus its data. skip advances the counter first (lost headers)."""
        self.counter += skip
        ext, flags = 0, 0
        if cksum:
            ext, flags = (word_sum(data) + (1 if bad_sum else 0)) & 0xFFFFFFFF, 1
        if meta:
            ext, flags = meta, 2
        self.plan.append((len(self.out), len(data), meta))
        self.out += header(self.counter, len(data), size, idx, fmt, self.fmtbytes(fmt), ext,
                           bound, flags, bad_hash)
        self.out += data
        self.counter += 1

    def expect(self, data, idx, fmt=1, meta=0):
        self.want += struct.pack("<IHH12sI", len(data), idx & 0xFFFF, fmt, self.fmtbytes(fmt), meta)
        self.want += data

    def frame(self, idx, size, pieces=1, fmt=1, cksum=False, meta=0, deliver=True, data=None):
        """A frame cut into equal chunks (the last takes the rest)."""
        data = data if data is not None else self.payload(size)
        step = size // pieces
        for k in range(pieces):
            part = data[k * step:(k + 1) * step if k < pieces - 1 else size]
            self.chunk(part, size, idx, fmt, bound=int(k == 0), cksum=cksum, meta=meta)
        if deliver:
            self.expect(data, idx, fmt, meta)

    def multi(self, idx, size, count, cksum=False, deliver=True, bad_sum=False):
        """count frames of size bytes in one chunk."""
        frames = [self.payload(size) for _ in range(count)]
        self.chunk(b"".join(frames), size, idx, bound=1, cksum=cksum, bad_sum=bad_sum)
        if deliver:
            for k, f in enumerate(frames):
                self.expect(f, idx + k)

    def write(self, outdir, name):
        with open("%s/%s.bin" % (outdir, name), "wb") as f:
            f.write(self.out)
        with open("%s/%s.frames" % (outdir, name), "wb") as f:
            f.write(self.want)
        with open("%s/%s.plan" % (outdir, name), "w") as f:
            f.writelines("%d %d %d\n" % p for p in self.plan)


def clean():
    s = Stream(1)
    s.frame(0, 1000)
    s.frame(1, 3001, pieces=3, cksum=True)     # over three chunks, lengths off 4
    s.multi(2, 250, 4)                         # four frames in one chunk: 2..5
    s.frame(6, 777, meta=12)
    s.frame(7, 1003, fmt=300, cksum=True)
    # Frame data holding sync bytes and a whole valid header: data, not a header.
    inner = header(9, 40, 40, 99, 1, bytes(12), 0, 1, 0) + b"\xfb\x98" * 40
    s.frame(8, 500, pieces=2, data=inner + s.payload(500 - len(inner)))
    s.multi(9, 101, 4, cksum=True)
    s.frame(13, 64, pieces=3, cksum=True)
    s.frame(0xFFFF, 300, pieces=2)             # index wraps to 0 next
    s.frame(0, 10)
    return s


def damaged():
    s = Stream(2)
    s.out += s.garbage(17)
    s.chunk(s.payload(200), 600, 40)            # no boundary after start: skipped
    s.out += b"\xfb" + s.garbage(5) + b"\xfb\x98" + s.garbage(9) + b"\xfb"
    s.frame(1, 400)
    s.out += b"\xfb\x98" + s.garbage(33)        # false sync 35 bytes before a header
    s.frame(2, 900, pieces=3)
    # Second header broken: the frame is lost; the third chunk's counter jumps.
    d = s.payload(900)
    s.chunk(d[:300], 900, 3, bound=1)
    s.chunk(d[300:600], 900, 3, bad_hash=True)
    s.chunk(d[600:], 900, 3)
    s.frame(4, 333)
    # Headers whose Fletcher-16 holds but whose lengths do not (one cut short).
    for clen, size in ((0, 10), (10485760, 10), (10, 0), (10, 134217728)):
        s.out += header(s.counter, clen, size, 5, 1, bytes(12), 0, 1, 0)
    s.out += header(s.counter, 0, 10, 5, 1, bytes(12), 0, 1, 0)[:20]
    s.frame(5, 128, pieces=2)
    s.chunk(s.payload(50), 50, 6, bound=1, skip=5)  # counter jump on a boundary: taken
    s.expect(s.out[-50:], 6)
    d = s.payload(80)                            # counter jump inside a frame: lost
    s.chunk(d[:40], 80, 7, bound=1)
    s.chunk(d[40:], 80, 7, skip=2)
    s.frame(8, 20)
    s.multi(9, 60, 4, cksum=True, deliver=False, bad_sum=True)  # no frame of a bad chunk
    d = s.payload(90)
    s.chunk(d[:45], 90, 13, bound=1, cksum=True)
    s.chunk(d[45:], 90, 13, cksum=True, bad_sum=True)
    s.frame(14, 31, cksum=True)
    s.frame(15, 300, pieces=3, deliver=False)
    s.out = s.out[:s.plan[-1][0]]                # third chunk missing: frame discarded
    s.plan.pop()
    s.frame(16, 70)
    # After lost chunks, a chunk without the boundary bit begins no frame.
    s.chunk(s.payload(100), 50, 30, skip=3)
    s.frame(32, 45)
    s.out += s.garbage(3) + b"\xfb"
    return s


def cache():
    s = Stream(3)
    for i in range(5):
        s.frame(i, 100 + i)
    return s


def builder():
    """What a header builder with the checksum switch on writes."""
    s = Stream(4)
    s.frame(0, 1000, pieces=3, cksum=True)
    s.frame(1, 7, cksum=True)
    s.frame(2, 50, meta=6)                        # meta wins over the checksum
    s.frame(3, 100, cksum=True)
    # The same index again after its frame is whole: a new frame begins.
    d = s.payload(100)
    s.chunk(d, 100, 3, bound=1, cksum=True)
    return s


if __name__ == "__main__":
    out = sys.argv[1]
    for name, make in (("clean", clean), ("damaged", damaged), ("cache", cache),
                       ("builder", builder)):
        make().write(out, name)
