#pragma once

// A real-time handle with its channel open, through the flat functions, to a bare peer that
// answers the connect request with id 7; closed and destroyed at the end, probes taken off first.

#include "controller/flat_realtime.hpp"
#include "controller/ndk_handler_udp.hpp"
#include "tests/realtime/raw_rt_peer.hpp"

#include <string>

namespace rt_test {

struct OpenChannel {
    explicit OpenChannel(const std::string& at) : address(at), peer(at)
    {
        handle = _create_robot_control_udp();
        connected = _connect_rt_control(handle, address.c_str(), 12347);
    }
    ~OpenChannel()
    {
        handle->SetRealtimeProbe(nullptr);
        handle->SetProbe(nullptr);
        _disconnect_rt_control(handle);
        _destroy_robot_control_udp(handle);
    }
    OpenChannel(const OpenChannel&) = delete;
    OpenChannel& operator=(const OpenChannel&) = delete;

    std::string address;
    RawRtPeer peer;
    ArvennLink::CNDKHandlerUDP* handle = nullptr;
    bool connected = false;
};

} // namespace rt_test
