#pragma once

#include "controller/socket/ndk_message.hpp"
#include "controller/socket/transport_probe.hpp"
#include "driver/pi_mutex.hpp"

#include <Poco/Mutex.h>
#include <Poco/Net/DatagramSocket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ArvennLink {

class CNDKClientSocketUDP;
class CNDKSocketUDP;

// Why a real-time connection ended; every close of this system is a normal one.
enum NDKClientDisconnectionUDP {
    NDKUDPNormalDisconnection = 0,
};

// The UDP transport of the real-time channel: a datagram socket on a random local port,
// connected to the controller; one datagram per message; every datagram (at most 4096 bytes)
// to OnMessage on the receive thread. While the start flag is set, one second without a
// datagram closes the connection. Closed socket objects are set aside and destroyed once their
// receive threads have ended. Senders take no lock that the receive thread or a close holds
// across work, so that the streaming thread never waits behind a thread of lower priority.
class CNDKClientUDP {
public:
    CNDKClientUDP() = default;
    CNDKClientUDP(const CNDKClientUDP&) = delete;
    CNDKClientUDP& operator=(const CNDKClientUDP&) = delete;
    virtual ~CNDKClientUDP();

    bool OpenConnection(const std::string& host, unsigned int& port);
    bool SendMessageToServer(CNDKMessage& message);
    // The same as SendMessageToServer for bytes that are not in a message; copies nothing. Waits
    // for no other thread: neither for the client mutex nor for another sender's send.
    bool SendBytesToServer(const void* data, long length);
    void CloseConnection();
    void CloseConnection(NDKClientDisconnectionUDP reason);
    void CleanUp();
    // Arms (true) or disarms the silence watchdog. Armed, it counts its second from the later of
    // the last datagram received and this call.
    void SetStart(bool start);
    bool GetStart() const { return m_start.load(); }
    // When the watchdog was last armed, on the steady clock.
    std::chrono::steady_clock::time_point ArmedAt() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_armedAt.load()));
    }
    bool IsConnected() const;
    void GetIpAndPort(std::string&, unsigned int&) const {}
    bool ProcessPendingConnect(long error);
    bool ProcessPendingRead(long error);

    // Waits, without the client mutex, at most `timeout_ms` until the receive threads of the
    // set-aside socket objects have ended (the calling thread's own excepted) and destroys
    // those objects. For the destructor of a subclass, after it has closed the connection.
    // True when none is left.
    bool WaitForReceiveThreads(long timeout_ms = kReceiveThreadJoinMs);

    // A set-aside receive loop ends within about a second (its poll); waits are bounded by this.
    static constexpr long kReceiveThreadJoinMs = 5000;

    // Datagrams of no bytes received so far; they are passed over.
    std::uint64_t EmptyDatagrams() const { return m_emptyDatagrams.load(); }

    // Test seam: see TransportProbe. Null (the default) turns it off.
    void SetProbe(TransportProbe* probe) { m_probe.store(probe); }

protected:
    virtual void OnConnected() = 0;
    virtual void OnMessage(CNDKMessage& message) = 0;
    virtual void OnDisconnect(NDKClientDisconnectionUDP reason) = 0;
    // How every close reports itself: with the connection it closed, so that a close that
    // reaches the subclass late, after a newer connection has opened, can be told from a close
    // of that one. By default, OnDisconnect.
    virtual void OnConnectionClosed(NDKClientDisconnectionUDP reason, std::uint64_t connection) {
        (void)connection;
        OnDisconnect(reason);
    }
    // The open connection's number (from 1, one more for every opening; 0 while none is open),
    // for OnConnected to note which connection it serves.
    std::uint64_t CurrentConnection() const;

private:
    friend class CNDKClientSocketUDP;
    friend class CNDKSocketUDP;

    // Closes (printing "Close UDP Connection") only while `socket` is still the current one, so
    // that a late failure or watchdog of an old connection never closes a newer one.
    void CloseConnectionIfCurrent(const CNDKSocketUDP* socket);
    void SetAside();  // with the client mutex held

    // What a sender needs of the current connection: a share in its socket, which keeps it open
    // until the send is over whatever closes meanwhile, and which connection it is.
    struct SendTarget {
        std::shared_ptr<Poco::Net::DatagramSocket> socket;
        const CNDKSocketUDP* connection = nullptr;
    };
    void PublishSendTarget();  // with the client mutex held
    SendTarget CurrentSendTarget() const;
    bool IsSendTarget(const SendTarget& target) const;
    TransportProbe* Probe() const { return m_probe.load(std::memory_order_acquire); }

    CNDKClientSocketUDP* m_pSocket = nullptr;
    // The number of the connection m_pSocket belongs to; guarded by m_mutex.
    std::uint64_t m_connection = 0;
    mutable Poco::Mutex m_mutex;
    std::atomic<bool> m_start{false};
    // Guards only m_sendTarget, and only while it is copied or replaced: the streaming thread
    // sends through it.
    mutable ostrel::drivers::PriorityInheritanceMutex m_sendMutex;
    SendTarget m_sendTarget;
    std::atomic<std::chrono::steady_clock::rep> m_armedAt{0};
    std::vector<CNDKClientSocketUDP*> m_setAside;
    std::atomic<std::uint64_t> m_emptyDatagrams{0};
    std::atomic<TransportProbe*> m_probe{nullptr};
};

}  // namespace ArvennLink
