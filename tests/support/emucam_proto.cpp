// The emulated camera's protocol: command handling, status block and the
// framed capture stream. See emucam_proto.h.
#include "emucam_proto.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "calib_file_builder.h"

namespace emucam {

namespace {

// start_time_ is taken from this clock at each start, and frame_next compares the caller's now
// against it, so both must come from this steady clock.
double mono_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Returns false only for non-class requests and an OUT status request. Any other class request
// returns true even when its command fails, and the failure shows up through the status block.
bool Camera::control(const uint8_t setup[8], uint8_t *data, uint32_t *actual)
{
    const uint8_t type = setup[0], req = setup[1];
    const uint16_t value = rd16(setup + 2), len = rd16(setup + 6);
    const bool in = (type & 0x80) != 0;
    *actual = 0;
    // Bits 5 and 6 of the request type select the class request type.
    if ((type & 0x60) != 0x20) // class requests only; the glue answers standard ones
        return false;
    CmdLog e;
    e.request = req, e.value = value, e.in = in, e.length = len;
    if (!in)
        e.data.assign(data, data + len);
    log_.push_back(std::move(e));

    // A status read does not touch last_req_ or err_, so polling it reports the outcome of the
    // command before it.
    if (req == kReqStatus) {
        if (!in)
            return false;
        uint8_t st[kStatusLen];
        status_block(st);
        *actual = std::min<uint32_t>(len, kStatusLen);
        memcpy(data, st, *actual);
        return true;
    }

    // The error state is cleared before each command, so a status read describes only the latest
    // one.
    last_req_ = req, last_val_ = (uint8_t)value;
    err_ = false, err_text_.clear();
    std::vector<uint8_t> out;
    bool ok = command(req, value, in, data, len, &out);
    // A one-shot forced failure that overrides a handler's success, using the text the test chose.
    if (fail_pending_) {
        fail_pending_ = false;
        ok = false;
        err_text_ = fail_text_;
    }
    if (!ok) {
        err_ = true;
        if (err_text_.empty())
            err_text_ = "command failed";
    }
    // IN replies are cut to the host's length. OUT transfers report all len bytes as taken.
    if (in) {
        *actual = (uint32_t)std::min<size_t>(out.size(), len);
        memcpy(data, out.data(), *actual);
    } else {
        *actual = len;
    }
    return true;
}

void Camera::status_block(uint8_t *st)
{
    memset(st, 0, kStatusLen);
    // A positive busy_left_ counts down one per status read; a negative value stays busy on every
    // read. Example: 2 gives two busy reads, then done or error.
    if (busy_left_ != 0) {
        st[0] = kStateBusy;
        if (busy_left_ > 0)
            busy_left_--;
    } else if (err_) {
        st[0] = kStateError;
        // The text starts at byte 3 and is cut to kStatusLen - 4 bytes, so the last byte stays
        // zero from the memset.
        size_t n = std::min(err_text_.size(), kStatusLen - 4);
        memcpy(st + 3, err_text_.data(), n);
    } else {
        st[0] = kStateDone;
    }
    st[1] = last_req_;
    st[2] = last_val_;
    // A one-shot wrong echo: the request byte reads one higher for a single status read.
    if (wrong_echo_) {
        wrong_echo_ = false;
        st[1] = (uint8_t)(last_req_ + 1);
    }
}

bool Camera::command(uint8_t req, uint16_t value, bool in, const uint8_t *data, uint16_t len,
                     std::vector<uint8_t> *out)
{
    if (req == kReqDev && value == 0 && !in) {
        if (len < 4)
            return set_error("short reset request"), false;
        // Any other 4-byte code is accepted without effect.
        if (rd32(data) == kResetUsb)
            usb_reset_ = true;
        return true;
    }
    if (req == kReqDev && (value == 3 || value == 4) && !in) {
        // A batch is one or two whole items; an empty or partial item fails the command.
        if (len == 0 || len % kParamItemLen || len > 2 * kParamItemLen)
            return set_error("bad parameter batch"), false;
        // Value 4 OUT only records which ids to answer; the following IN read returns them. One
        // refused id fails the whole batch.
        if (value == 4) {
            for (size_t o = 0; o < len; o += kParamItemLen)
                if (refused_get_.count(data[o]))
                    return set_error("parameter refused"), false;
            pending_get_.assign(data, data + len);
            return true;
        }
        // Each item is an id, a length and 18 value bytes. on_param_set runs after each item is
        // stored.
        for (size_t o = 0; o < len; o += kParamItemLen) {
            auto &slot = params_[data[o]];
            slot.first = data[o + 1];
            memcpy(slot.second.data(), data + o + 2, 18);
            on_param_set(data[o]);
        }
        return true;
    }
    if (req == kReqDev && value == 4 && in) {
        out->assign(len, 0);
        // The read must match the pending request's length. The request is cleared after one
        // answer, so a second read without a new request fails with zeros.
        if (pending_get_.size() != len)
            return set_error("no parameter request"), false;
        *out = pending_get_;
        pending_get_.clear();
        for (size_t o = 0; o < len; o += kParamItemLen) {
            auto it = params_.find((*out)[o]);
            (*out)[o + 1] = it == params_.end() ? 0 : it->second.first;
            if (it != params_.end())
                memcpy(out->data() + o + 2, it->second.second.data(), 18);
            else
                memset(out->data() + o + 2, 0, 18);
            // In data-upload mode, the calibration slot is replaced by the override if one is set,
            // else by the flash package's header, else by zeros, always with length 18.
            if ((*out)[o] == kParamInfoCalib && data_up_mode()) {
                // The package's own header, as the camera keeps it.
                std::vector<uint8_t> ci = cinfo_override_;
                const Flash &fl = flash_[3];
                if (ci.empty() && fl.valid && fl.bytes.size() >= 18)
                    ci.assign(fl.bytes.begin(), fl.bytes.begin() + 18);
                ci.resize(18);
                (*out)[o + 1] = 18;
                memcpy(out->data() + o + 2, ci.data(), 18);
            }
        }
        return true;
    }
    if (req == kReqReg && (value == 0 || value == 1) && !in) {
        if (len < kRegHdrLen)
            return set_error("short register header"), false;
        const uint8_t target = data[0];
        const uint32_t addr = rd32(data + 1);
        const uint16_t nbytes = rd16(data + 5);
        // Value 0 carries the header plus nbytes of words; value 1 is the header alone, which sets
        // up a following read.
        if (nbytes % 4 || (value == 0 ? len != kRegHdrLen + nbytes : len != kRegHdrLen))
            return set_error("bad register header"), false;
        if (value == 1) {
            pending_reg_.assign(data, data + len);
            return true;
        }
        // addr counts words: an 8-byte write at address 10 fills registers 10 and 11.
        for (uint32_t i = 0; i < nbytes / 4u; i++)
            regs_[key(target, addr + i)] = rd32(data + kRegHdrLen + 4 * i);
        return true;
    }
    if (req == kReqReg && value == 1 && in) {
        out->assign(len, 0);
        // The read must follow a value-1 header whose byte count equals this read's length.
        // Registers never written read 0.
        if (pending_reg_.size() != kRegHdrLen || rd16(pending_reg_.data() + 5) != len)
            return set_error("no register request"), false;
        const uint8_t target = pending_reg_[0];
        const uint32_t addr = rd32(pending_reg_.data() + 1);
        pending_reg_.clear();
        for (uint32_t i = 0; i < len / 4u; i++)
            wr32(out->data() + 4 * i, reg(target, addr + i));
        return true;
    }
    if (req == kReqReg && value == 4 && !in) {
        if (len < 4)
            return set_error("short start request"), false;
        start_arg_ = rd32(data);
        streaming_ = true;
        starts_++;
        start_time_ = mono_now();
        frames_sent_ = 0;
        frame_index_ = 0;
        bytes_.clear(), bytes_off_ = 0;
        // The flash frames are queued before the personality's hook runs, so the hook can tell
        // data-upload starts apart and leave that queue alone.
        if (data_up_mode())
            data_on_capture_start();
        on_capture_start();
        return true;
    }
    if (req == kReqReg && value == 5 && !in) {
        // The stop drops buffered stream bytes but keeps the queued frames.
        streaming_ = false;
        stops_++;
        bytes_.clear(), bytes_off_ = 0;
        return true;
    }
    return on_command(req, value, in, data, len, out);
}

bool Camera::on_command(uint8_t req, uint16_t value, bool in, const uint8_t *data, uint16_t len,
                        std::vector<uint8_t> *out)
{
    if (req == kReqData)
        return data_command(value, in, data, len, out);
    // Unknown IN requests still get len zero bytes as their reply.
    if (in)
        out->assign(len, 0);
    set_error("unknown command");
    return false;
}

void Camera::bulk_out(const uint8_t *p, size_t n)
{
    // Every bulk OUT byte is kept in order and also passed to data_packet.
    out_bytes_.insert(out_bytes_.end(), p, p + n);
    data_packet(p, n);
}

bool Camera::take_usb_reset()
{
    // Read and clear: each reset request is reported once.
    bool r = usb_reset_;
    usb_reset_ = false;
    return r;
}

void Camera::set_param(uint8_t id, const void *val, uint8_t len)
{
    auto &slot = params_[id];
    slot.first = len;
    // The slot is zero-filled first, so a shorter value keeps no bytes of the one before. At most
    // 18 bytes are copied.
    slot.second.fill(0);
    memcpy(slot.second.data(), val, std::min<size_t>(len, 18));
}

bool Camera::param(uint8_t id, uint8_t *len, uint8_t val[18]) const
{
    auto it = params_.find(id);
    if (it == params_.end())
        return false;
    *len = it->second.first;
    // All 18 bytes are copied whatever the stored length.
    memcpy(val, it->second.second.data(), 18);
    return true;
}

uint32_t Camera::reg(uint8_t target, uint32_t addr) const
{
    auto it = regs_.find(key(target, addr));
    return it == regs_.end() ? 0 : it->second;
}

// Frames the next queued frame into stream headers and chunks, when its time
// has come.
void Camera::frame_next(double now)
{
    // Frame k goes out no earlier than start_time_ + k / fps_. With fps_ 0 or below, frames go out
    // as soon as the buffer is drained.
    if (frames_.empty() || (fps_ > 0 && now < start_time_ + frames_sent_ / fps_))
        return;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    const uint32_t size = (uint32_t)f.data.size();
    // A frame's own index overrides the running counter, which advances either way.
    const uint16_t idx = f.index >= 0 ? (uint16_t)f.index : frame_index_;
    frame_index_++;
    // Bytes already taken are dropped before the new frame is appended. stream_ready calls this
    // only once the buffer is drained.
    bytes_.erase(bytes_.begin(), bytes_.begin() + (ptrdiff_t)bytes_off_);
    bytes_off_ = 0;
    // The frame is split into chunks of at most chunk_max_ bytes, each with its own header. A
    // zero-size frame yields no bytes but still counts as sent.
    for (uint32_t off = 0; off < size;) {
        const uint32_t n = std::min(chunk_max_, size - off);
        uint8_t h[kStreamHdrLen] = {};
        wr16(h, kStreamSync);
        wr16(h + 2, hdr_counter_++);
        wr32(h + 4, n);
        wr32(h + 8, size);
        wr16(h + 12, idx);
        wr16(h + 14, f.format);
        memcpy(h + 16, f.info.data(), 12);
        // A meta length takes the 32-bit field at offset 28 with kind 2. Otherwise an optional
        // checksum goes there with kind 1, summed over the whole 4-byte words of this chunk. A
        // 10-byte chunk sums two words and leaves two bytes out.
        if (f.meta) {
            wr32(h + 28, f.meta);
            h[33] = 2;
        } else if (checksum_) {
            uint32_t sum = 0;
            for (uint32_t i = 0; i + 4 <= n; i += 4)
                sum += rd32(f.data.data() + off + i);
            wr32(h + 28, sum);
            h[33] = 1;
        }
        h[32] = off == 0;
        // The checksum covers the first 34 header bytes, so every field must be written before
        // this line.
        wr16(h + 34, vzt::fletcher16(h, 34));
        bytes_.insert(bytes_.end(), h, h + kStreamHdrLen);
        bytes_.insert(bytes_.end(), f.data.begin() + off, f.data.begin() + off + n);
        off += n;
    }
    frames_sent_++;
    // Without repeat, each frame is sent once and recorded in sent_ for the test to inspect.
    if (repeat_) {
        frames_.push_back(std::move(f)); // long runs keep no copies
    } else {
        SentFrame s;
        s.index = idx, s.format = f.format, s.data = std::move(f.data);
        sent_.push_back(std::move(s));
    }
}

size_t Camera::stream_ready(double now)
{
    if (!streaming_)
        return 0;
    // A new frame is framed only when the buffer is drained, so each frame's bytes are taken in
    // full before the next one begins.
    if (bytes_off_ >= bytes_.size())
        frame_next(now);
    return bytes_.size() - bytes_off_;
}

size_t Camera::stream_take(uint8_t *dst, size_t cap, double now)
{
    size_t got = 0;
    // The loop lets one take span several frames when cap allows and each frame is due.
    while (got < cap) {
        size_t ready = stream_ready(now);
        if (!ready)
            break;
        size_t n = std::min(ready, cap - got);
        memcpy(dst + got, bytes_.data() + bytes_off_, n);
        bytes_off_ += n;
        got += n;
    }
    return got;
}

} // namespace emucam
