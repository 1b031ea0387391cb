/*
 * Turns one draw of rand() into a port: 53187 gives 65535, and 53188 wraps to 0.
 */
#include "controller/socket/udp_local_port.hpp"

#include <cstdlib>
#include <ctime>

namespace ArvennLink {

unsigned short UdpLocalPort(int r) { return static_cast<unsigned short>(r % 65535 + 12348); }

unsigned short DrawUdpLocalPort() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    return UdpLocalPort(std::rand());
}

}  // namespace ArvennLink
