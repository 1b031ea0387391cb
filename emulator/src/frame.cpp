/*
 * Converts between raw bytes and the packet header, and cuts an outgoing message into packets
 * appended to the caller's buffer. Both directions share one layout: length at byte 0, count at 2,
 * index at 3, connection id at 4, code at 5, reserved at 7.
 */
#include "frame.hpp"

#include <algorithm>

#include "byte_order.hpp"

namespace arvenn::emulator::wire {

Header read_header(const std::uint8_t* p) {
    Header h;
    h.length = get_u16(p);
    h.count = p[2];
    h.index = p[3];
    h.connection_id = p[4];
    h.code = get_u16(p + 5);
    h.reserved = p[7];
    return h;
}

void append_message(std::vector<std::uint8_t>& out, std::uint16_t code, std::uint8_t connection_id,
                    const std::uint8_t* data, std::size_t length) {
    // Every reply of this controller is far below 255 fragments.
    const std::size_t n = length / kMaxPayload + 1;
    std::size_t offset = 0;
    for (std::size_t i = 1; i <= n; ++i) {
        // The last packet may carry no payload: 4088 bytes give n = 2, a full packet and then a
        // bare header.
        const std::size_t take = std::min(length - offset, kMaxPayload);
        std::uint8_t h[kHeaderSize];
        put_u16(h, static_cast<std::uint16_t>(take + kHeaderSize));
        h[2] = static_cast<std::uint8_t>(n);
        h[3] = static_cast<std::uint8_t>(i);
        h[4] = connection_id;
        put_u16(h + 5, code);
        h[7] = 0;
        out.insert(out.end(), h, h + kHeaderSize);
        if (take) out.insert(out.end(), data + offset, data + offset + take);
        offset += take;
    }
}

}  // namespace arvenn::emulator::wire
