// The emulated camera's binary data protocol (command 0xCC): data
// information, transfer information, erase with a busy state, CRC-checked
// payload packets written into an emulated flash, acknowledgements with
// their numbers and states, payload reads; and the data-upload mode, in
// which the camera streams its calibration package as format-171 frames.
// Written from the wire description, sharing nothing with the library.
#include <algorithm>
#include <array>
#include <cstring>

#include "emucam_proto.h"

namespace emucam {

namespace {


// Slot 3 holds the calibration package. An erase of type 0xFF is accepted only during a package
// transfer, and it clears slot 3.
constexpr uint8_t kTypePackage = 3, kTypeErase = 0xFF;

} // namespace

// Table-driven, a form of its own (the library computes bit by bit).
uint16_t crc16_xmodem(const uint8_t *p, size_t n)
{
    // Each entry is its byte value shifted through eight steps of the 0x1021 polynomial, so the
    // loop below handles a whole byte per step.
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; i++) {
            unsigned c = i << 8;
            for (int b = 0; b < 8; b++)
                c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
            t[i] = (uint16_t)c;
        }
        return t;
    }();
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++)
        crc = (uint16_t)(crc << 8 ^ table[(crc >> 8 ^ p[i]) & 0xFF]);
    return crc;
}

// Returns false when the device mode parameter cannot be read or is empty.
bool Camera::data_up_mode() const
{
    uint8_t len, val[18];
    return param(kParamDevMode, &len, val) && len >= 1 && val[0] == kModeDataUp;
}

// At most one injected fault shapes each read, in this order. First, while busy erase reads
// remain, the answer is number 0 and the erasing state; the last busy read switches to
// after_erase_state_, so with two busy reads the third read reports that state. Next, once packets
// have arrived, the number comes back 1000 too high. Last, it comes back one behind.
void Camera::ack_answer(uint8_t *out)
{
    uint32_t num = ack_num_;
    uint8_t state = ack_state_;
    if (erase_busy_left_ > 0) {
        num = 0, state = kAckErasing;
        if (--erase_busy_left_ == 0)
            ack_state_ = after_erase_state_;
    } else if (session_pkts_ > 0 && wrong_ack_ > 0) {
        wrong_ack_--;
        num = ack_num_ + 1000;
    } else if (stale_reads_ > 0) {
        stale_reads_--;
        num = ack_num_ - 1;
    }
    // The four-byte number is followed by the state byte; the rest of a 13-byte read stays zero.
    wr32(out, num);
    out[4] = state;
}

bool Camera::data_command(uint16_t sub, bool in, const uint8_t *data, uint16_t len,
                          std::vector<uint8_t> *out)
{
    // Reads start zeroed, so bytes a case does not fill come back as zeros.
    if (in)
        out->assign(len, 0);
    auto f = fail_sub_.find(sub);
    // Only writes are injected. first counts down the writes let through, then second the writes
    // that fail, so {2, 1} passes two writes, fails the third and passes later ones.
    if (!in && f != fail_sub_.end()) {
        if (f->second.first > 0) {
            f->second.first--;
        } else if (f->second.second > 0) {
            f->second.second--;
            return set_error("injected data command failure"), false;
        }
    }
    switch (sub) {
    case kDataInfo:
        if (!in) {
            if (len != 16)
                return set_error("bad data information request"), false;
            // Selects the slot for later information and payload reads and restarts payload reads
            // at its start.
            info_type_ = data[0];
            payload_off_ = 0;
            return true;
        } else {
            const Flash &fl = flash_[info_type_];
            (*out)[0] = info_type_;
            wr16(out->data() + 2, fl.version);
            // A nonzero claimed_size replaces the real length. An invalid slot reports 0xFFFFFFFF
            // as its size.
            const uint32_t size = fl.claimed_size ? fl.claimed_size : (uint32_t)fl.bytes.size();
            wr32(out->data() + 4, fl.valid ? size : 0xFFFFFFFFu);
            wr32(out->data() + 8, fl.addr);
            return len == 16;
        }
    case kDataXferInfo:
        if (in || len != 12)
            return set_error("bad transfer information"), false;
        // New transfer information discards any partial upload and closes packet reception until
        // an erase opens it again.
        xfer_type_ = data[0];
        xfer_ver_ = rd16(data + 2);
        xfer_size_ = rd32(data + 4);
        xfer_ready_ = false;
        xfer_buf_.clear();
        session_pkts_ = 0;
        ack_num_ = 0, ack_state_ = kAckInfoOk;
        return true;
    case kDataErase: {
        if (in || len != 13)
            return set_error("bad erase request"), false;
        const uint8_t type = data[0];
        // The erase is accepted only when its size matches the transfer information and its chunk
        // limit is nonzero.
        if (rd32(data + 1) != xfer_size_ || rd32(data + 5) == 0 ||
            !(type == xfer_type_ || (type == kTypeErase && xfer_type_ == kTypePackage)))
            return set_error("erase does not match the transfer information"), false;
        xfer_chunk_ = rd32(data + 5);
        flash_[type == kTypeErase ? kTypePackage : type] = Flash{};
        erase_busy_left_ = erase_busy_reads_;
        ack_num_ = 0;
        ack_state_ = erase_busy_left_ ? kAckErasing : after_erase_state_;
        // Packets are taken straight after the erase, even while busy reads remain. This happens
        // only when after_erase_state_ is kAckReady and the erase type is not 0xFF.
        xfer_ready_ = type != kTypeErase && after_erase_state_ == kAckReady;
        return true;
    }
    case kDataAck:
        if (in) {
            if (len != 13)
                return set_error("bad acknowledgement read"), false;
            ack_answer(out->data());
        }
        return true;
    case kDataAck9:
        return true; // nine zero bytes
    case kDataPayload:
        if (!in) {
            if (len < 12)
                return set_error("short payload request"), false;
            // The requested count is at bytes 4..7; the read offset is left unchanged.
            payload_want_ = rd32(data + 4);
            return true;
        } else {
            const Flash &fl = flash_[info_type_];
            const size_t have = fl.bytes.size() > payload_off_ ? fl.bytes.size() - payload_off_ : 0;
            // Each read continues where the last one stopped. For example, with 100 bytes, offset
            // 96 and 64 requested, 4 bytes are copied and the rest stays zero.
            const size_t n = std::min<size_t>({payload_want_, len, have});
            if (n)
                memcpy(out->data(), fl.bytes.data() + payload_off_, n);
            payload_off_ += (uint32_t)n;
            return true;
        }
    default:
        return set_error("unknown data command"), false;
    }
}

void Camera::data_packet(const uint8_t *p, size_t n)
{
    // While reception is closed, packets are ignored and not counted; packets rejected further
    // down are still counted.
    if (!xfer_ready_)
        return;
    packets_++;
    session_pkts_++;
    if (n < 6)
        return;
    // Packet layout: CRC at bytes 0..1, length at bytes 2..5, payload after that. The 64-bit sum
    // below keeps a length near 2^32 from wrapping.
    const uint32_t len = rd32(p + 2);
    if ((uint64_t)len + 6 != n || len > xfer_chunk_ || xfer_buf_.size() + len > xfer_size_)
        return; // not taken: the acknowledgement keeps its number
    std::vector<uint8_t> payload(p + 6, p + n);
    // One bit of the middle byte is flipped, so the CRC check fails and the packet is dropped. len
    // > 0 keeps an empty payload from being indexed.
    if (corrupt_pkt_ > 0 && len > 0) {
        corrupt_pkt_--;
        payload[len / 2] ^= 0x10;
    }
    if (crc16_xmodem(payload.data(), payload.size()) != rd16(p))
        return;
    xfer_buf_.insert(xfer_buf_.end(), payload.begin(), payload.end());
    ack_num_++;
    if (repeat_ack_ > 0) {
        repeat_ack_--;
        // The next acknowledgement read reports the number from before this packet, once.
        stale_reads_ = 1;
    }
    // The slot is replaced only when the whole declared size has arrived. Reception then closes
    // until new transfer information arrives.
    if (xfer_buf_.size() == xfer_size_) {
        Flash &fl = flash_[xfer_type_];
        fl.valid = true;
        fl.version = xfer_ver_;
        fl.bytes = xfer_buf_;
        xfer_ready_ = false;
    }
}

void Camera::data_on_capture_start()
{
    // Each start streams the package from its beginning.
    frames_.clear();
    const Flash &fl = flash_[kTypePackage];
    // The frame count is rounded up. An invalid slot streams no package frames, only any strays
    // placed at position 0.
    const size_t nfr = fl.valid ? (fl.bytes.size() + kCalibFrameSize - 1) / kCalibFrameSize : 0;
    auto stray = [this] {
        Frame s;
        s.format = 3;
        // The stray holds 64 bytes of 0x5A for 8 x 4 pixels, two bytes a pixel.
        s.info[0] = 8, s.info[2] = 4; // 8 x 4
        s.data.assign(64, 0x5A);
        frames_.push_back(std::move(s));
    };
    // The loop runs one step past the last frame, so a stray can also follow it. Each entry of
    // stray_before_ equal to k adds one stray there.
    for (size_t k = 0; k <= nfr; k++) {
        for (size_t b : stray_before_)
            if (b == k)
                stray();
        if (k == nfr)
            break;
        Frame f;
        f.format = kCalibFrameFormat;
        f.index = (int32_t)k;
        wr16(f.info.data(), 320);
        wr16(f.info.data() + 2, 240);
        const size_t off = k * kCalibFrameSize;
        // The last frame takes the remainder and is padded with 0x01. For example, a package of
        // two and a half frames gives three frames, the third half padding.
        const size_t take = std::min(kCalibFrameSize, fl.bytes.size() - off);
        f.data.assign(fl.bytes.begin() + (ptrdiff_t)off, fl.bytes.begin() + (ptrdiff_t)(off + take));
        f.data.resize(kCalibFrameSize, 0x01);
        frames_.push_back(std::move(f));
    }
}

} // namespace emucam
