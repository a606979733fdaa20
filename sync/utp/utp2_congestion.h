// The congestion controllers of the second-generation stream engine
// ("uTP2"). Each socket owns one; it is fed acknowledgement samples, loss
// and timeout signals and the packet size, and is asked before each packet
// how many packets may fly and how long to wait between packets.
//
// Rates inside a controller are packets per second and times microseconds.
// Rates handed in are bytes per second, divided by the packet size the
// controller holds at that moment: the socket sets them before it knows its
// real packet size, so they are converted with the initial 1500 bytes.
//
// Threads: its socket's thread only (see utp2_context.h).
#pragma once

#include <cstdint>
#include <functional>

namespace Utp2 {

class BaseCongestion {
public:
    virtual ~BaseCongestion() = default;

    // One round-trip sample `rtt_us` (> 0) of the packet acknowledged last:
    // `sent`, `acked` and `lost` count packets since that packet left,
    // `in_flight` is how many were in flight when it left.
    virtual void OnAck(uint32_t sent, uint32_t acked, uint32_t lost, uint64_t rtt_us,
                       uint32_t in_flight) = 0;
    virtual void SetOverflow(bool overflow) = 0;
    // Set on a retransmission timeout, cleared by each selective
    // acknowledgement applied.
    virtual void SetTimeout(bool timeout) = 0;
    virtual float GetPacketInterval() const = 0;
    // Packets allowed in flight.
    virtual uint32_t GetWindow() const = 0;
    virtual uint32_t GetRate() const = 0;
    virtual void SetPacketSize(uint32_t bytes) = 0;
    virtual void SetMaxRate(uint32_t bytes_per_second) = 0;
    virtual void SetInitialRate(uint32_t bytes_per_second) = 0;
    virtual void SetRttCorrection(int32_t microseconds) = 0;
    virtual void SetMinRate(uint32_t bytes_per_second) = 0;
    // Per mille.
    virtual void SetMaxLoss(uint32_t per_mille) = 0;
    // The controller's state for log lines; valid until the next call.
    virtual const char* ToString() = 0;
};

// A fixed rate; the window covers one minimum round trip plus a margin.
class ConstCongestion : public BaseCongestion {
public:
    void OnAck(uint32_t sent, uint32_t acked, uint32_t lost, uint64_t rtt_us,
               uint32_t in_flight) override;
    void SetOverflow(bool /*overflow*/) override {}
    void SetTimeout(bool timeout) override { timeout_ = timeout; }
    float GetPacketInterval() const override { return 1000000.0f / rate_; }
    uint32_t GetWindow() const override;
    // Packets per second.
    uint32_t GetRate() const override { return static_cast<uint32_t>(rate_); }
    void SetPacketSize(uint32_t bytes) override { packet_size_ = bytes; }
    void SetMaxRate(uint32_t bytes_per_second) override;
    void SetInitialRate(uint32_t /*bytes_per_second*/) override {}
    void SetRttCorrection(int32_t microseconds) override { rtt_correction_ = microseconds; }
    void SetMinRate(uint32_t /*bytes_per_second*/) override {}
    void SetMaxLoss(uint32_t /*per_mille*/) override {}
    const char* ToString() override;

    float rate() const { return rate_; }
    uint64_t min_rtt() const { return min_rtt_; }

private:
    int32_t rtt_correction_ = 10000;
    int32_t window_gain_ = 1;
    int32_t min_window_ = 10;
    int32_t max_window_ = 100000;
    float rate_ = 1000.0f;
    uint32_t packet_size_ = 1500;
    uint64_t min_rtt_ = 0;
    bool timeout_ = false;
    char text_[1024] = {};
};

// A rate that grows and decays along F(t) = 1 + (0.058 t)^3, t in round
// trips since the curve's origin, and stops growing while the loss rate
// averaged over a few round trips is above its limit. Each switch between
// growing and falling folds the curve's value into the base rate and starts
// the curve again.
class CubicCongestion : public BaseCongestion {
public:
    using Clock = std::function<uint64_t()>;

    // Only the microsecond clock is read.
    CubicCongestion(Clock milliseconds, Clock microseconds);

    void OnAck(uint32_t sent, uint32_t acked, uint32_t lost, uint64_t rtt_us,
               uint32_t in_flight) override;
    void SetOverflow(bool overflow) override;
    void SetTimeout(bool timeout) override;
    float GetPacketInterval() const override { return 1000000.0f / rate_; }
    uint32_t GetWindow() const override;
    // Bytes per second.
    uint32_t GetRate() const override {
        return static_cast<uint32_t>(static_cast<float>(packet_size_) * rate_);
    }
    void SetPacketSize(uint32_t bytes) override { packet_size_ = bytes; }
    void SetMaxRate(uint32_t bytes_per_second) override;
    void SetInitialRate(uint32_t bytes_per_second) override;
    void SetRttCorrection(int32_t microseconds) override { rtt_correction_ = microseconds; }
    void SetMinRate(uint32_t bytes_per_second) override;
    void SetMaxLoss(uint32_t per_mille) override {
        max_loss_ = static_cast<float>(per_mille) / 1000;
    }
    const char* ToString() override;

    // The curve.
    static double F(float t);

    float rate() const { return rate_; }
    float base_rate() const { return base_rate_; }
    float max_rate() const { return max_rate_; }
    float min_rate() const { return min_rate_; }
    float max_loss() const { return max_loss_; }
    float send_rate() const { return send_rate_; }
    float receive_rate() const { return receive_rate_; }
    float x() const { return x_; }
    bool growing() const { return growing_; }
    uint64_t smoothed_rtt() const { return smoothed_rtt_; }
    uint64_t min_rtt() const { return min_rtt_; }
    // The loss fraction averaged over the loss window, 0 before it exists.
    float AverageLoss() const;

private:
    void UpdateRate();

    float max_loss_ = 0.05f;
    int32_t rtt_correction_ = 10000;
    int32_t loss_window_ = 3;
    int32_t window_gain_ = 1;
    int32_t min_window_ = 10;
    int32_t max_window_ = 100000;
    float max_rate_ = 100000.0f;
    float min_rate_ = 100.0f;
    float rate_ = 1000.0f;
    float base_rate_ = 1000.0f;
    float send_rate_ = 0;
    float receive_rate_ = 0;
    float max_receive_rate_ = 0;
    float loss_sum_ = 0;
    uint64_t loss_time_ = 0;
    float last_loss_ = 0;
    uint64_t last_sample_time_ = 0;
    uint64_t loss_window_length_ = 0;
    bool overflow_ = false;
    bool timeout_ = false;
    float x_ = 0;
    bool growing_ = true;
    uint64_t last_update_ = 0;
    uint32_t packet_size_ = 1500;
    uint64_t min_rtt_ = 0;
    uint64_t smoothed_rtt_ = 0;
    Clock milliseconds_;
    Clock microseconds_;
    char text_[1024] = {};
};

}  // namespace Utp2
