#pragma once

#include <Poco/Net/StreamSocket.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

namespace ArvennLink {

// The connection half of a TCP socket object: its stream socket and its receive thread.
class CNDKClientConnection : public Poco::Runnable {
public:
    ~CNDKClientConnection() override = default;
    void run() override = 0;

    Poco::Thread& ReceiveThread() { return m_thread; }

protected:
    Poco::Net::StreamSocket m_socket;
    Poco::Thread m_thread;
};

}  // namespace ArvennLink
