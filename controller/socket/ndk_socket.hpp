#pragma once

#include "controller/socket/ndk_message.hpp"

#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <mutex>
#include <string>

namespace ArvennLink {

class CNDKClient;

// The stream-socket half of a TCP connection: connect, send, receive and the receive loop.
class CNDKSocket {
public:
    CNDKSocket() = default;
    CNDKSocket(const CNDKSocket&) = delete;
    CNDKSocket& operator=(const CNDKSocket&) = delete;
    virtual ~CNDKSocket();

    virtual void OnSend(int) {}
    virtual bool OnReceive(int) { return true; }
    virtual void OnAccept(int) {}
    virtual void OnClose(int) {}
    virtual void OnConnect(int) {}
    virtual void run();

    bool Connect(const std::string& host, unsigned int& port);
    bool Initialize();
    void ShutDown();
    void Close();
    bool SendMessage(CNDKMessage& message);
    bool SendBytes(const void* data, long length);
    bool ReceiveMessage(CNDKMessage& message);
    bool IsBufferEmpty() const;
    void GetAddress(std::string& ip, unsigned int& port) const;
    bool IsActive() const { return m_active.load(); }

protected:
    // Called before the receive thread starts; from then until run() ends, Close() leaves the
    // descriptor open (shut down) and run() closes it on its way out, so that the receive loop
    // never polls or reads a descriptor that was closed, or reused, under it.
    void BeginReceiving();
    void AbortReceiving();

    std::atomic<Poco::Net::StreamSocket*> m_pSocket{nullptr};
    void* m_pServer = nullptr;  // no server side in this system
    CNDKClient* m_pClient = nullptr;
    std::atomic<bool> m_active{false};

private:
    void FinishReceiving();

    std::mutex m_closeMutex;
    bool m_receiving = false;
    Poco::Net::StreamSocket* m_closePending = nullptr;
};

}  // namespace ArvennLink
