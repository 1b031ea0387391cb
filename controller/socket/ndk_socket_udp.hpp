#pragma once

#include "controller/socket/close_after_receiving.hpp"
#include "controller/socket/ndk_message.hpp"

#include <Poco/Net/DatagramSocket.h>

#include <atomic>
#include <memory>
#include <string>

namespace ArvennLink {

class CNDKClientUDP;

// The datagram half of a real-time connection: bind to a random local port, connect to the
// controller, send and receive datagrams, and the receive loop with the silence watchdog.
class CNDKSocketUDP {
public:
    // What one read gave.
    enum class Read {
        Datagram,  // a datagram of one byte or more, in the message
        Empty,     // a datagram of no bytes
        Nothing,   // nothing was waiting (the poll woke for an error that a sender took)
        Failed,    // the socket reported an error, or there is no socket
    };

    CNDKSocketUDP() = default;
    CNDKSocketUDP(const CNDKSocketUDP&) = delete;
    CNDKSocketUDP& operator=(const CNDKSocketUDP&) = delete;
    virtual ~CNDKSocketUDP();

    virtual void OnSend(int) {}
    virtual void OnReceive(int) {}
    virtual void OnAccept(int) {}
    virtual void OnClose(int) {}
    virtual void OnConnect(int) {}

    bool Connect(const std::string& host, unsigned int& port);
    bool Initialize();
    void ShutDown();
    void Close();
    bool SendMessage(CNDKMessage& message);
    bool SendBytes(const void* data, long length);
    // Sends the bytes as one datagram on `socket`; false when it failed.
    static bool SendDatagram(Poco::Net::DatagramSocket& socket, const void* data, long length);
    // A share in the socket, which keeps it open while held, for senders that use it without the
    // client mutex; empty once closed. Not while a close may run.
    std::shared_ptr<Poco::Net::DatagramSocket> Handle() const { return m_owned; }
    // True when a datagram (of any length) was read.
    bool ReceiveMessage(CNDKMessage& message);
    // One read that never waits. Only the receive thread reads, without the client mutex: the
    // socket stays open until that thread ends.
    Read Receive(CNDKMessage& message);
    bool IsBufferEmpty() const;
    bool IsStopping() const { return m_stop.load(); }
    void run();

protected:
    // While the receive thread runs, Close() hands this object's share to it and the end of
    // run() lets it go. The socket closes with the last share (see Handle).
    CloseAfterReceiving<std::shared_ptr<Poco::Net::DatagramSocket>> m_closer;

    // This object's share, set by Connect and let go by Close; m_pSocket is the same socket as the
    // receive thread and the reads see it, null once closed.
    std::shared_ptr<Poco::Net::DatagramSocket> m_owned;
    std::atomic<Poco::Net::DatagramSocket*> m_pSocket{nullptr};
    void* m_pServer = nullptr;  // no server side in this system
    CNDKClientUDP* m_pClient = nullptr;
    std::atomic<bool> m_stop{false};

private:
    void FinishReceiving();
};

}  // namespace ArvennLink
