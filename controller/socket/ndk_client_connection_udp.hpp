#pragma once

#include <Poco/Runnable.h>
#include <Poco/Thread.h>

namespace ArvennLink {

// The connection half of a UDP socket object: its receive thread.
class CNDKClientConnectionUDP : public Poco::Runnable {
public:
    ~CNDKClientConnectionUDP() override = default;
    void run() override = 0;

    Poco::Thread& ReceiveThread() { return m_thread; }

protected:
    Poco::Thread m_thread;
};

}  // namespace ArvennLink
