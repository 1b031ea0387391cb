#pragma once

#include "controller/socket/receive_thread.hpp"

#include <Poco/Net/StreamSocket.h>
#include <Poco/Runnable.h>

namespace ArvennLink {

// The connection half of a TCP socket object: its stream socket and its receive thread.
class CNDKClientConnection : public Poco::Runnable {
public:
    ~CNDKClientConnection() override = default;
    void run() override = 0;

    CReceiveThread& ReceiveThread() { return m_thread; }

protected:
    Poco::Net::StreamSocket m_socket;
    CReceiveThread m_thread;
};

}  // namespace ArvennLink
