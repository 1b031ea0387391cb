#pragma once
// The kernel's receive timestamps of the UDP datagrams sent to given loopback addresses on one
// port, taken from the loopback device by a packet socket with SO_TIMESTAMPNS, so that neither the
// receiver's scheduling nor its reading adds to them. Needs CAP_NET_RAW.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorn_bench {

struct Arrival {
    std::int64_t kernel_ns;   // CLOCK_REALTIME, as the kernel stamped it
    std::uint32_t destination;  // IPv4 address, host order
    std::uint16_t code;         // the controller packet header's command code
};

class ArrivalCapture {
public:
    // Throws std::runtime_error with the reason when the capture cannot be set up.
    ArrivalCapture(const std::vector<std::string>& destinations, std::uint16_t port);
    ~ArrivalCapture();
    ArrivalCapture(const ArrivalCapture&) = delete;
    ArrivalCapture& operator=(const ArrivalCapture&) = delete;

    std::size_t size() const;
    // The arrivals from index `from` on.
    std::vector<Arrival> since(std::size_t from) const;
    // Datagrams the kernel dropped because the capture fell behind, since the last call.
    std::uint64_t dropped_since_last_call() const;

private:
    void run();

    int fd {-1};
    std::atomic<bool> stopping {false};
    mutable std::mutex mutex;
    std::vector<Arrival> arrivals;
    std::thread reader;
};

// An IPv4 text address in host order; throws std::invalid_argument.
std::uint32_t ipv4(const std::string& address);

}  // namespace pelorn_bench
