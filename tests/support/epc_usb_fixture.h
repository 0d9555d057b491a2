// A GoogleTest fixture for the EPC driver through the public calls and the
// emulated USB camera: the library started as a caller starts it, a path
// prefix in a temporary folder, an EPC camera on the emulated bus, and
// helpers that open it, capture frames and decode them.
#ifndef VZT_EPC_USB_FIXTURE_H
#define VZT_EPC_USB_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emucam_epc.h"
#include "emucam_fixture.h"
#include "vezor.h"
#include "vz_test_util.h"

namespace vzt {

struct Grabbed {
    vezor_frame_info_t info;
    std::vector<uint8_t> raw;
};

class EpcUsbTest : public UsbLibTest {
protected:
    EpcUsbTest() : UsbLibTest(LOG_LEVEL_TRACE, "prefix/") {}
    // The library's account of what went wrong, without its traces.
    std::string failure_log() override { return tail(untraced(log_text()), 12000); }
    static std::string untraced(const std::string &log)
    {
        std::string out;
        for (size_t at = 0; at < log.size();) {
            size_t end = log.find('\n', at);
            end = end == std::string::npos ? log.size() : end + 1;
            if (log.substr(at, end - at).find("[TRC]") == std::string::npos)
                out.append(log, at, end - at);
            at = end;
        }
        return out;
    }
    static std::string tail(const std::string &s, size_t n)
    {
        return s.size() > n ? s.substr(s.size() - n) : s;
    }

    // The camera on the bus (its USB product string is the model's too).
    emucam::EpcCamera &add_epc(const std::string &product = "EMU-M1-A", uint32_t out_mode = 2)
    {
        auto cam = std::make_unique<emucam::EpcCamera>(product, out_mode);
        emucam::EpcCamera *p = cam.get();
        emucam::DeviceSpec s;
        s.product = product;
        cam_ = &add_camera(s, std::move(cam));
        epc_ = p;
        return *p;
    }
    // Runs f on the camera under the emulator's lock.
    template <class F> auto cam(F &&f) -> decltype(f(std::declval<emucam::EpcCamera &>()))
    {
        return cam_->with([&](emucam::Camera &) { return f(*epc_); });
    }

    bool open()
    {
        vezor_dev_t list[2];
        if (vezor_dev_list(list, 2) != 1)
            return false;
        dev_ = list[0];
        return vezor_dev_open(&dev_) == &dev_;
    }

    std::string param_file() const
    {
        return prefix_ + "vezor_param_" + std::to_string(emucam::epc_param_id()) + ".bin";
    }

    // Every frame a capture delivered, to the caller or to the frame
    // callback (frames ready beyond a request go there).
    static void on_frame(vezor_dev_t *d, vezor_frame_t *f)
    {
        static_cast<EpcUsbTest *>(d->user_data0)->seen_.push_back(f->frame_info);
    }

    // Starts capture, takes n frames, stops.
    std::vector<Grabbed> grab(unsigned n)
    {
        std::vector<Grabbed> out;
        seen_.clear();
        cur_->user_data0 = this;
        vezor_cap_set_callback_on_frame_ready(cur_, on_frame);
        if (!vezor_cap_start(cur_)) {
            ADD_FAILURE() << "capture start";
            return out;
        }
        std::vector<uint8_t> buf(1 << 20);
        for (int tries = 0; out.size() < n && tries < 50; tries++) {
            vezor_frame_t f;
            std::memset(&f, 0, sizeof f);
            const int r = vezor_cap_get_frames(cur_, 1, buf.data(), (uint32_t)buf.size(), &f);
            if (r != 1)
                continue;
            Grabbed g;
            g.info = f.frame_info;
            g.raw.assign(buf.begin(), buf.begin() + f.frame_info.frame_size);
            out.push_back(std::move(g));
        }
        EXPECT_TRUE(vezor_cap_stop(cur_));
        EXPECT_EQ(out.size(), n) << "frames captured";
        return out;
    }

    // A frame through one of the public getters (distance, gray; 16-bit or
    // float), which must fill every pixel.
    template <class T>
    std::vector<T> decode(const Grabbed &g,
                          int (*get)(vezor_dev_t *, T *, int, const uint8_t *, int,
                                     const vezor_frame_info_t *),
                          T fill)
    {
        const size_t n = (size_t)g.info.width * g.info.height;
        std::vector<T> d(n, fill);
        EXPECT_EQ(get(cur_, d.data(), (int)n, g.raw.data(), (int)g.raw.size(), &g.info), (int)n);
        return d;
    }
    std::vector<uint16_t> dist_u16(const Grabbed &g)
    {
        return decode<uint16_t>(g, vezor_frame_get_dist_u16, 0xBEEF);
    }
    std::vector<float> dist_f32(const Grabbed &g)
    {
        return decode<float>(g, vezor_frame_get_dist_f32, -1.0f);
    }
    std::vector<uint16_t> gray_u16(const Grabbed &g)
    {
        return decode<uint16_t>(g, vezor_frame_get_gray_u16, 0xBEEF);
    }

    // The full sensor as ROI, with a binning mode.
    bool set_roi(uint8_t binning)
    {
        vezor_param_item_t it;
        std::memset(&it, 0, sizeof it);
        it.param_id = PARAM_ROI;
        it.param_val_len = 13;
        it.param_val.roi.erow = 239, it.param_val.roi.ecol = 319, it.param_val.roi.binning = binning;
        return vezor_param_batch_set(cur_, &it, 1);
    }

    bool filter_on(vezor_filter_id_e id, uint32_t raw_args = 0)
    {
        vezor_filter_args_u a;
        std::memset(&a, 0, sizeof a);
        a.raw = raw_args;
        return vezor_filter_enable(cur_, id, &a, 0) == 0;
    }

    uint32_t dev_param_u32(vezor_dev_param_e id)
    {
        vezor_param_item_t it;
        std::memset(&it, 0, sizeof it);
        it.param_id = id;
        it.param_val_len = 4;
        EXPECT_TRUE(vezor_param_batch_get(cur_, &it, 1));
        uint32_t v;
        std::memcpy(&v, &it.param_val, 4);
        return v;
    }

    std::vector<vezor_frame_info_t> seen_;
    emucam::EpcCamera *epc_ = nullptr;
};

// Worst absolute difference of an image against the scene, over pixels
// that 'use' admits.
struct Worst {
    double err = 0;
    size_t at = 0;
    template <class T> static Worst of(const std::vector<T> &img, const std::vector<double> &truth,
                                       double scale = 1.0)
    {
        Worst w;
        for (size_t i = 0; i < img.size() && i < truth.size(); i++) {
            const double e = std::fabs(img[i] * scale - truth[i]);
            if (e > w.err)
                w.err = e, w.at = i;
        }
        return w;
    }
};

} // namespace vzt

#endif
