#pragma once

#include "controller/socket/receive_thread.hpp"

#include <Poco/Runnable.h>

namespace ArvennLink {

// The connection half of a UDP socket object: its receive thread.
class CNDKClientConnectionUDP : public Poco::Runnable {
public:
    ~CNDKClientConnectionUDP() override = default;
    void run() override = 0;

    CReceiveThread& ReceiveThread() { return m_thread; }

protected:
    CReceiveThread m_thread;
};

}  // namespace ArvennLink
