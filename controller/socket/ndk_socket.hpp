#pragma once

#include "controller/socket/close_after_receiving.hpp"
#include "controller/socket/ndk_message.hpp"

#include <Poco/Net/StreamSocket.h>

#include <atomic>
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
    // False once this side has closed the socket.
    bool HasSocket() const { return m_pSocket.load() != nullptr; }

protected:
    // While the receive thread runs, Close() leaves the descriptor open (shut down) and the end
    // of run() closes it.
    CloseAfterReceiving<Poco::Net::StreamSocket*> m_closer;

    std::atomic<Poco::Net::StreamSocket*> m_pSocket{nullptr};
    void* m_pServer = nullptr;  // no server side in this system
    CNDKClient* m_pClient = nullptr;
    std::atomic<bool> m_active{false};

private:
    void FinishReceiving();
};

}  // namespace ArvennLink
