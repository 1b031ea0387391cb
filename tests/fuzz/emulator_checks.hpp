#pragma once
// What the emulator promises whatever it is sent, checked by its fuzz targets: every packet it
// sends is one well-formed packet with an assigned connection id, and its packet log stays
// within both of its bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "controller_impl.hpp"
#include "fuzz_check.hpp"

namespace pelorn_fuzz {

struct Reply {
    std::size_t length = 0;  // header included
    std::uint16_t code = 0;
    std::uint8_t connection_id = 0;
};

// The packet at p, of which `available` bytes are at hand; its length is 0 when the packet is
// not complete yet.
inline Reply read_reply(const std::uint8_t* p, std::size_t available)
{
    Reply r;
    if (available < 8)
        return r;
    const std::size_t length = static_cast<std::size_t>(p[0] | p[1] << 8);
    check(length >= 8 && length <= 4096, "a reply with a length no packet has");
    check(p[2] == 1 && p[3] == 1, "a reply cut into fragments");
    check(p[7] == 0, "a reply with its reserved byte set");
    r.connection_id = p[4];
    check(r.connection_id != 0 && r.connection_id != 0xFF, "a reply without an assigned connection id");
    r.code = static_cast<std::uint16_t>(p[5] | p[6] << 8);
    if (available >= length)
        r.length = length;
    return r;
}

// An emulator whose packet log is small enough for one input to reach its bounds, and that
// builds every line it would print.
inline arvenn::emulator::Options fuzzing_options()
{
    arvenn::emulator::Options options;
    options.verbose = true;
    options.log = [](const std::string&) {};
    options.packet_log_limit = 256;
    options.packet_log_bytes = 256 * 1024;
    return options;
}

inline void check_packet_log(const arvenn::emulator::Controller::Impl& impl)
{
    check(impl.log.size() <= impl.options.packet_log_limit, "the packet log beyond its count");
    std::size_t bytes = 0;
    for (const auto& p : impl.log)
        bytes += arvenn::emulator::Controller::Impl::footprint(p);
    check(bytes == impl.log_bytes, "the packet log's bytes miscounted");
    check(impl.log.size() <= 1 || bytes <= impl.options.packet_log_bytes, "the packet log beyond its bytes");
}

} // namespace pelorn_fuzz
