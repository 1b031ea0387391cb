#pragma once

#include "controller/socket/close_after_receiving.hpp"
#include "controller/socket/ndk_message.hpp"

#include <Poco/Net/DatagramSocket.h>

#include <atomic>
#include <optional>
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
    // A handle on the socket that keeps its descriptor open while it lives, for senders that use it
    // without the client mutex; empty once closed. Not while a close may run.
    std::optional<Poco::Net::DatagramSocket> Handle() const;
    // True when a datagram (of any length) was read.
    bool ReceiveMessage(CNDKMessage& message);
    // One read that never waits. Only the receive thread reads, without the client mutex: the
    // socket stays open until that thread ends.
    Read Receive(CNDKMessage& message);
    bool IsBufferEmpty() const;
    bool IsStopping() const { return m_stop.load(); }
    void run();

protected:
    // While the receive thread runs, Close() shuts the socket down and the end of run()
    // releases it. The descriptor closes with the last handle on it (see Handle).
    CloseAfterReceiving<Poco::Net::DatagramSocket> m_closer;

    std::atomic<Poco::Net::DatagramSocket*> m_pSocket{nullptr};
    void* m_pServer = nullptr;  // no server side in this system
    CNDKClientUDP* m_pClient = nullptr;
    std::atomic<bool> m_stop{false};

private:
    void FinishReceiving();
};

}  // namespace ArvennLink
