#pragma once

#include "controller/socket/ndk_message.hpp"
#include "controller/socket/transport_probe.hpp"

#include <Poco/Mutex.h>

#include <atomic>
#include <deque>
#include <string>

namespace ArvennLink {

class CNDKClientSocket;

// Why a TCP connection ended, as given to OnDisconnect.
enum NDKClientDisconnection {
    NDKNormalDisconnection = 0,    // CloseConnection()
    NDKNewConnection = 2,          // CloseConnectionToNewConnection()
    NDKSendFailure = 3,            // SendMessageToServer
    NDKReceiveFailure = 4,         // the receive thread: failure, peer closed, or 1 s of silence
};

// The TCP transport of the command channel: one stream connection at a time, whole messages
// out, every received chunk (at most 4096 bytes) to OnMessage on the receive thread. It knows
// nothing of packets. The last five socket objects are kept; older ones are deleted once their
// receive threads have ended.
class CNDKClient {
public:
    CNDKClient() = default;
    CNDKClient(const CNDKClient&) = delete;
    CNDKClient& operator=(const CNDKClient&) = delete;
    virtual ~CNDKClient();

    bool OpenConnection(const std::string& host, unsigned int& port);
    bool SendMessageToServer(CNDKMessage& message);
    // The same as SendMessageToServer for bytes that are not in a message; copies nothing.
    bool SendBytesToServer(const void* data, long length);
    void CloseConnection();
    void CloseConnectionToNewConnection();
    void CloseConnection(NDKClientDisconnection reason);
    void CleanUp();
    void GetIpAndPort(std::string& ip, unsigned int& port) const;
    bool IsConnected() const;
    bool ProcessPendingConnect(long error);
    bool ProcessPendingRead(long error);

    // Waits, without the client mutex, until the receive thread of every socket object has
    // ended (the calling thread's own excepted), at most `timeout_ms`. For the destructor of a
    // subclass, after it has closed the connection, so that no receive thread calls into it
    // while its members go. True when they all ended.
    bool WaitForReceiveThreads(long timeout_ms = kReceiveThreadJoinMs);

    // A receive thread ends within about a second of its socket's close (its pending poll or
    // read times out); waits for it are bounded by this.
    static constexpr long kReceiveThreadJoinMs = 5000;
    static constexpr std::size_t kKeptSockets = 5;

    // Test seam: see TransportProbe. Null (the default) turns it off.
    void SetProbe(TransportProbe* probe) { m_probe.store(probe); }

protected:
    virtual void OnConnected() = 0;
    virtual void OnMessage(CNDKMessage& message) = 0;
    virtual void OnDisconnect(NDKClientDisconnection reason) = 0;

    // For tests and diagnostics: how many socket objects are kept.
    std::size_t KeptSocketCount() const;

private:
    friend class CNDKClientSocket;

    // Closes only while `socket` is still the current one, so that a late failure on an old
    // connection never closes a newer one.
    void CloseConnectionIfCurrent(const CNDKClientSocket* socket, NDKClientDisconnection reason);
    // The close after a failed read of `socket`, with reason 4, unless this side closed it.
    void CloseAfterReadFailure(const CNDKClientSocket* socket);

    CNDKClientSocket* m_pSocket = nullptr;
    mutable Poco::Mutex m_mutex;
    std::deque<CNDKClientSocket*> m_kept;
    std::atomic<TransportProbe*> m_probe{nullptr};
};

}  // namespace ArvennLink
