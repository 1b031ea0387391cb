#pragma once

// A bare UDP peer on port 12347 of a loopback address: it records every datagram the client
// sends and sends back whatever bytes a test gives it, well-formed or not. For the cases the
// controller emulator never produces (short, long or glued records, refused ids).

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rt_test {

struct Datagram {
    std::chrono::steady_clock::time_point at;
    std::vector<std::uint8_t> bytes;

    std::uint16_t Code() const { return bytes.size() >= 7 ? std::uint16_t(bytes[5] | bytes[6] << 8) : 0; }
    std::uint8_t ConnectionId() const { return bytes.size() >= 5 ? bytes[4] : 0; }
    std::vector<std::uint8_t> Payload() const
    {
        return bytes.size() >= 8 ? std::vector<std::uint8_t>(bytes.begin() + 8, bytes.end())
                                 : std::vector<std::uint8_t>{};
    }
};

// One packet: header (length, count 1, index 1, connection id, code, 0) and payload.
inline std::vector<std::uint8_t> Packet(std::uint16_t code, const void* payload, std::size_t length,
                                        std::uint8_t id = 1)
{
    std::vector<std::uint8_t> out(8 + length);
    const std::uint16_t total = static_cast<std::uint16_t>(8 + length);
    std::memcpy(out.data(), &total, 2);
    out[2] = 1;
    out[3] = 1;
    out[4] = id;
    std::memcpy(out.data() + 5, &code, 2);
    if (length > 0)
        std::memcpy(out.data() + 8, payload, length);
    return out;
}

inline std::vector<std::uint8_t> Packet(std::uint16_t code, const std::vector<std::uint8_t>& payload)
{
    return Packet(code, payload.data(), payload.size());
}

// An output record (reply 6011) whose 1338 bytes are all `fill`.
inline std::vector<std::uint8_t> RecordPacket(std::uint8_t fill)
{
    return Packet(6011, std::vector<std::uint8_t>(1338, fill));
}

// An alarm record (reply 6205) with the given alarm index.
inline std::vector<std::uint8_t> AlarmPacket(std::uint32_t index)
{
    std::vector<std::uint8_t> record(774, 0);
    std::memcpy(record.data() + 2, &index, 4);
    return Packet(6205, record);
}

class RawRtPeer {
public:
    explicit RawRtPeer(const std::string& address, std::uint16_t port = 12347)
        : socket_(Poco::Net::SocketAddress(address, port), false)
    {
        socket_.setReceiveTimeout(Poco::Timespan(0, 20000));
        thread_ = std::thread([this] { Loop(); });
    }
    ~RawRtPeer()
    {
        stop_ = true;
        thread_.join();
    }

    void Send(const std::vector<std::uint8_t>& bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_)
            socket_.sendTo(bytes.data(), static_cast<int>(bytes.size()), *client_);
    }

    // Waits until a datagram of the code has arrived (counting from the start) or the time is up.
    std::optional<Datagram> WaitFor(std::uint16_t code, std::chrono::milliseconds limit = std::chrono::seconds(2),
                                    std::size_t nth = 1)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Datagram> found;
        arrived_.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (const auto& d : received_)
                if (d.Code() == code && ++seen == nth) {
                    found = d;
                    return true;
                }
            return false;
        });
        return found;
    }

    std::vector<Datagram> Received() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<Datagram> Received(std::uint16_t code) const
    {
        std::vector<Datagram> out;
        for (auto& d : Received())
            if (d.Code() == code)
                out.push_back(d);
        return out;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.clear();
    }

    // Answers every connect request (6501) with reply 6001 carrying this id.
    void AnswerConnectWith(std::optional<std::uint8_t> id) { answerId_ = id ? int(*id) : -1; }

    // Sends these bytes as a datagram of their own before each connect reply.
    void SendBeforeConnectReply(std::vector<std::uint8_t> bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        beforeReply_ = std::move(bytes);
    }

private:
    void Loop()
    {
        std::uint8_t buffer[65536];
        while (!stop_) {
            Poco::Net::SocketAddress from;
            int n = 0;
            try {
                n = socket_.receiveFrom(buffer, sizeof buffer, from);
            } catch (...) {
                continue;
            }
            if (n <= 0)
                continue;
            Datagram d{std::chrono::steady_clock::now(), std::vector<std::uint8_t>(buffer, buffer + n)};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                client_ = from;
                received_.push_back(d);
            }
            arrived_.notify_all();
            const int id = answerId_.load();
            if (d.Code() == 6501 && id >= 0) {
                std::optional<std::vector<std::uint8_t>> before;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    before = beforeReply_;
                }
                if (before)
                    Send(*before);
                const std::uint8_t byte = static_cast<std::uint8_t>(id);
                Send(Packet(6001, &byte, 1));
            }
        }
    }

    Poco::Net::DatagramSocket socket_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Datagram> received_;
    std::optional<Poco::Net::SocketAddress> client_;
    std::optional<std::vector<std::uint8_t>> beforeReply_;
    std::atomic<int> answerId_{7};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace rt_test
