// The emulated camera's protocol side: what the camera answers on its class
// control endpoint (commands, parameters, registers, the 60-byte status
// block) and the byte stream it sends while capturing. It knows nothing of
// USB plumbing (that is emucam_usb) and shares no code with the library, so
// tests compare the library against an independent account of the wire.
//
// Not thread-safe by itself: the USB glue serialises every call under its
// device lock, and tests reach it through UsbCamera::with().
#ifndef EMUCAM_PROTO_H
#define EMUCAM_PROTO_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace emucam {

// Little-endian fields of the camera's records, written here apart from the
// library's own readers so that the emulator checks them independently.
inline uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t rd32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void wr16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8); }
inline void wr32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// Command codes (bRequest) of the camera's class protocol.
constexpr uint8_t kReqStatus = 0xB0;
constexpr uint8_t kReqDev = 0xC0;  // value 0 reset, 3 parameter set, 4 parameter get
constexpr uint8_t kReqReg = 0xC2;  // value 0 write, 1 read, 4 capture start, 5 capture stop
constexpr uint8_t kReqData = 0xCC; // binary data transfer (emucam_data.cpp)
constexpr size_t kStatusLen = 60;
constexpr size_t kParamItemLen = 20;
constexpr size_t kRegHdrLen = 7;
constexpr uint8_t kStateDone = 0x00, kStateBusy = 0xFE, kStateError = 0xFF;
constexpr uint32_t kResetUsb = 3;

// Frame stream wire constants, written out here on purpose rather than taken
// from the library's header.
constexpr size_t kStreamHdrLen = 36;
constexpr uint16_t kStreamSync = 0x98FB;

// One control transfer as the camera saw it (status reads included).
struct CmdLog {
    uint8_t request = 0;
    uint16_t value = 0;
    bool in = false;           // device-to-host
    uint16_t length = 0;       // wLength
    std::vector<uint8_t> data; // the bytes sent (host-to-device only)
};

// A frame the test hands to the camera. 'info' is the descriptor's
// format-dependent bytes 8..19 (width, height, temperatures, ... as the
// format defines them); the camera does not look into it.
struct Frame {
    uint16_t format = 0;
    int32_t index = -1; // frame index in the headers; -1: the camera's running count
    std::array<uint8_t, 12> info{};
    std::vector<uint8_t> data;
    uint32_t meta = 0; // meta data bytes in the frame: sent in the headers, in place of a checksum
};

// The byte-exact stream the camera produced for one frame, for tests that
// check what arrived: index is the frame index the camera put in its headers.
struct SentFrame {
    uint16_t index = 0;
    uint16_t format = 0;
    std::vector<uint8_t> data;
};

uint16_t crc16_xmodem(const uint8_t *p, size_t n); // the data packets' CRC

// Binary data protocol constants (code kReqData, sub-command as value).
constexpr uint16_t kDataInfo = 0, kDataXferInfo = 1, kDataAck = 4, kDataAck9 = 5, kDataErase = 7,
                   kDataPayload = 17;
constexpr uint8_t kAckReady = 1, kAckInfoOk = 3, kAckErasing = 4;
constexpr uint8_t kParamDevMode = 0, kParamInfoCalib = 8, kModeDataUp = 9;
constexpr uint16_t kCalibFrameFormat = 171;
constexpr size_t kCalibFrameSize = 153600;

// What the emulated flash holds for one data type.
struct Flash {
    bool valid = false;
    uint16_t version = 0;
    uint32_t addr = 0;
    std::vector<uint8_t> bytes;
    uint32_t claimed_size = 0; // non-zero: the data information reports this size instead
};

class Camera {
public:
    virtual ~Camera() = default;

    // ---- wire side (called by the USB glue) ----
    // A class control request. setup: the 8-byte setup packet. Host-to-device:
    // 'data' holds wLength bytes. Device-to-host: fill at most wLength bytes
    // of 'data' and set *actual. False stalls the request.
    bool control(const uint8_t setup[8], uint8_t *data, uint32_t *actual);
    // A bulk OUT transfer arrived whole.
    virtual void bulk_out(const uint8_t *p, size_t n);
    // Stream bytes ready to send at time 'now' (seconds, monotonic).
    size_t stream_ready(double now);
    // Takes up to 'cap' ready stream bytes into dst; returns how many.
    size_t stream_take(uint8_t *dst, size_t cap, double now);
    bool streaming() const { return streaming_; }
    // Nothing left to send: every queued frame went out whole.
    bool stream_drained() const { return frames_.empty() && bytes_off_ >= bytes_.size(); }
    // Set when the host sent the USB reset command; the glue consumes it.
    bool take_usb_reset();

    // ---- test side ----
    void set_param(uint8_t id, const void *val, uint8_t len); // value up to 18 bytes
    bool param(uint8_t id, uint8_t *len, uint8_t val[18]) const;
    void set_reg(uint8_t target, uint32_t addr, uint32_t v) { regs_[key(target, addr)] = v; }
    uint32_t reg(uint8_t target, uint32_t addr) const;
    // The next status reads answer busy: n times, or for ever with n < 0.
    void busy_reads(int n) { busy_left_ = n; }
    // The next command's status is an error with this text.
    void fail_next(const std::string &text) { fail_text_ = text, fail_pending_ = true; }
    // The next status read echoes another command code.
    void wrong_echo_next() { wrong_echo_ = true; }

    // Capture: frames queued here are sent while capturing, in order.
    void queue_frame(const Frame &f) { frames_.push_back(f); }
    void clear_frames() { frames_.clear(); }
    // Parameter get batches naming this id fail (error status) while on.
    void refuse_param_get(uint8_t id, bool on)
    {
        if (on)
            refused_get_.insert(id);
        else
            refused_get_.erase(id);
    }
    // Send the queued frames round and round (for long streaming runs).
    void set_repeat(bool on) { repeat_ = on; }
    // Largest chunk (data bytes per stream header); a frame longer than that
    // spans several chunks. Default 65536.
    void set_chunk_max(uint32_t n) { chunk_max_ = n ? n : 1; }
    void set_checksum(bool on) { checksum_ = on; }
    // Frames per second while capturing; 0 sends as fast as the link takes them.
    void set_fps(double fps) { fps_ = fps; }

    const std::vector<CmdLog> &log() const { return log_; }
    void clear_log() { log_.clear(); }
    const std::vector<SentFrame> &sent() const { return sent_; }
    uint32_t start_arg() const { return start_arg_; }
    unsigned starts() const { return starts_; }
    unsigned stops() const { return stops_; }
    const std::vector<uint8_t> &bulk_out_bytes() const { return out_bytes_; }

    // ---- binary data protocol (emucam_data.cpp) ----
    // The flash of a data type (3: the calibration package, whose first 18
    // bytes the camera reports as PARAM_INFO_CALIB in data-upload mode).
    Flash &flash(uint8_t type) { return flash_[type]; }
    // Acknowledgement reads that answer "erasing" after an erase command.
    void set_erase_busy_reads(int n) { erase_busy_reads_ = n; }
    // Faults of the next packets or reads:
    // the next accepted packet's first acknowledgement read still shows the
    // old number (a repeated acknowledgement);
    void repeat_ack_next(int n = 1) { repeat_ack_ = n; }
    // the next n acknowledgement reads of packets answer a number that is
    // neither the old nor the next one;
    void wrong_ack_next(int n) { wrong_ack_ = n; }
    // the next n packets arrive with a payload bit flipped (CRC mismatch);
    void corrupt_packet_next(int n = 1) { corrupt_pkt_ = n; }
    // the acknowledgement after the erase has this state instead of ready;
    void set_after_erase_state(uint8_t st) { after_erase_state_ = st; }
    // n commands of a sub-command fail (error status), after 'after' good ones.
    void fail_data_cmd(uint16_t sub, int n = 1, int after = 0)
    {
        fail_sub_[sub] = {after, n};
    }
    // Data-upload mode: PARAM_INFO_CALIB answers these 18 bytes instead of
    // the package's header (an empty vector restores the header).
    void set_calib_info(const std::vector<uint8_t> &cinfo) { cinfo_override_ = cinfo; }
    // Data-upload mode: a non-calibration frame is streamed before package
    // frame k, for each k given (k = frame count: after the last).
    void stray_frames_before(const std::vector<size_t> &ks) { stray_before_ = ks; }
    unsigned packets() const { return packets_; }

protected:
    // Commands beyond the device, register and status ones (the base
    // answers the binary data protocol here); tests extend the camera here. Host-to-device: 'data' holds the
    // payload; device-to-host: fill 'out' (at most wLength bytes). Return
    // false for a failed command (its status becomes an error).
    virtual bool on_command(uint8_t req, uint16_t value, bool in, const uint8_t *data,
                            uint16_t len, std::vector<uint8_t> *out);
    // A parameter the host set, after it was stored (personalities keep
    // related parameters in step here).
    virtual void on_param_set(uint8_t id) { (void)id; }
    void set_error(const std::string &text) { err_text_ = text, err_ = true; }
    bool data_up_mode() const;
    // Capture was started (after the data-upload mode queued its package):
    // a personality queues the frames of this capture here.
    virtual void on_capture_start() {}

private:
    static uint64_t key(uint8_t t, uint32_t a) { return (uint64_t)t << 32 | a; }
    bool command(uint8_t req, uint16_t value, bool in, const uint8_t *data, uint16_t len,
                 std::vector<uint8_t> *out);
    void status_block(uint8_t *st);
    void frame_next(double now);
    bool data_command(uint16_t sub, bool in, const uint8_t *data, uint16_t len,
                      std::vector<uint8_t> *out);
    void data_packet(const uint8_t *p, size_t n);
    void data_on_capture_start();
    void ack_answer(uint8_t *out);

    // status of the last command
    uint8_t last_req_ = 0;
    uint8_t last_val_ = 0;
    bool err_ = false;
    std::string err_text_;
    int busy_left_ = 0;
    bool fail_pending_ = false;
    std::string fail_text_;
    bool wrong_echo_ = false;
    bool usb_reset_ = false;

    std::map<uint8_t, std::pair<uint8_t, std::array<uint8_t, 18>>> params_;
    std::map<uint64_t, uint32_t> regs_;
    std::set<uint8_t> refused_get_;
    std::vector<uint8_t> pending_get_; // items of the last parameter get request
    std::vector<uint8_t> pending_reg_; // header of the last register read request

    // stream
    bool streaming_ = false;
    uint32_t start_arg_ = 0;
    unsigned starts_ = 0, stops_ = 0;
    double start_time_ = 0;
    uint32_t frames_sent_ = 0;
    uint16_t hdr_counter_ = 0;
    uint16_t frame_index_ = 0;
    std::deque<Frame> frames_;
    std::vector<uint8_t> bytes_; // framed stream not yet sent, from bytes_off_
    size_t bytes_off_ = 0;
    bool repeat_ = false;
    uint32_t chunk_max_ = 65536;
    bool checksum_ = false;
    double fps_ = 0;

    // binary data protocol
    std::map<uint8_t, Flash> flash_;
    uint8_t xfer_type_ = 0, info_type_ = 0;
    uint16_t xfer_ver_ = 0;
    uint32_t xfer_size_ = 0, xfer_chunk_ = 0;
    bool xfer_ready_ = false; // erased: packets are taken
    std::vector<uint8_t> xfer_buf_;
    uint32_t ack_num_ = 0;
    uint8_t ack_state_ = 0;
    int erase_busy_reads_ = 0, erase_busy_left_ = 0;
    int repeat_ack_ = 0, stale_reads_ = 0, wrong_ack_ = 0, corrupt_pkt_ = 0;
    unsigned session_pkts_ = 0;
    uint8_t after_erase_state_ = kAckReady;
    std::map<uint16_t, std::pair<int, int>> fail_sub_; // {good first, then failing}
    std::vector<uint8_t> cinfo_override_;
    std::vector<size_t> stray_before_;
    uint32_t payload_want_ = 0, payload_off_ = 0;
    unsigned packets_ = 0;

    std::vector<CmdLog> log_;
    std::vector<SentFrame> sent_;
    std::vector<uint8_t> out_bytes_;
};

} // namespace emucam

#endif
