/*
 * Carries one TCP stream from connect to close. A successful Connect sets m_active and calls
 * OnConnect; run() then polls the socket and hands control to OnReceive until a step fails or the
 * socket is closed. Senders, the receive thread and a closer share the atomic socket pointer and
 * m_active, and a failed send or read clears the flag, so later sends are refused and the loop
 * ends. Close takes the pointer away first; while the receive thread is at work, closing the
 * descriptor is left to the end of run().
 */
#include "controller/socket/ndk_socket.hpp"

#include "controller/socket/ndk_client.hpp"
#include "controller/socket/ndk_print.hpp"
#include "controller/socket/thread_name.hpp"
#include "controller/socket/wait_readable.hpp"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <sys/socket.h>

#include <chrono>
#include <string>

namespace ArvennLink {

namespace {

const Poco::Timespan kOneSecond(1, 0);
constexpr std::chrono::milliseconds kWait{1000};
constexpr int kReadSize = 4096;

}  // namespace

CNDKSocket::~CNDKSocket() {
    try {
        Close();
    } catch (...) {
        PrintCurrentException();
    }
}

bool CNDKSocket::Connect(const std::string& host, unsigned int& port) {
    try {
        // Only the low 16 bits of the port count: 70000 becomes 4464.
        const Poco::Net::SocketAddress address(host, static_cast<Poco::UInt16>(port & 0xFFFFu));
        Poco::Net::StreamSocket* socket = m_pSocket.load();
        if (socket == nullptr) return false;
        socket->connect(address, kOneSecond);
        // Set before OnConnect, because a receive loop started from there would end at once on a
        // false flag.
        m_active = true;
        OnConnect(0);
        return true;
    } catch (const Poco::Exception& e) {
        PrintLine(e.displayText());
        PrintLine(std::string("Connect Failed Please check network state : ") + e.what());
        try {
            Close();
        } catch (...) {
            PrintCurrentException();
        }
    } catch (const std::exception& e) {
        PrintLine(e.what());
    } catch (...) {
        PrintLine("Unknown Exception\n");
    }
    return false;
}

bool CNDKSocket::Initialize() {
    if (Poco::Net::StreamSocket* socket = m_pSocket.load()) {
        // Small messages go out without waiting to be merged, and a send blocked for a second
        // fails instead of hanging its caller.
        socket->setNoDelay(true);
        socket->setSendTimeout(kOneSecond);
    }
    return true;
}

void CNDKSocket::ShutDown() {
    m_active = false;
    if (Poco::Net::StreamSocket* socket = m_pSocket.load()) socket->shutdown();
}

void CNDKSocket::Close() {
    m_active = false;
    // The exchange gives the pointer to one caller only, so a repeated or concurrent Close finds
    // null and returns.
    Poco::Net::StreamSocket* socket = m_pSocket.exchange(nullptr);
    if (socket == nullptr) return;
    // Shut down while the receive thread cannot have closed it yet: its poll or read ends at once.
    if (m_closer.Defer(socket, [](Poco::Net::StreamSocket* s) { ::shutdown(s->impl()->sockfd(), SHUT_RDWR); })) return;
    socket->close();
}

// Closes the socket that a Close during receiving left behind; null means there is none to close
// here.
void CNDKSocket::FinishReceiving() {
    Poco::Net::StreamSocket* socket = m_closer.EndReceiving();
    if (socket == nullptr) return;
    try {
        socket->close();
    } catch (...) {
        PrintCurrentException();
    }
}

bool CNDKSocket::SendMessage(CNDKMessage& message) { return SendBytes(message.GetBuffer(), message.GetLength()); }

bool CNDKSocket::SendBytes(const void* data, long length) {
    Poco::Net::StreamSocket* socket = m_pSocket.load();
    if (socket == nullptr || !m_active) return false;
    bool result = true;
    try {
        const char* next = static_cast<const char*>(data);
        long rest = length;
        // One call may take only part of the data: if 4000 of 10000 bytes go, the next pass sends
        // from offset 4000 with 6000 left. A length of 0 skips the loop and succeeds.
        while (rest > 0) {
            // MSG_NOSIGNAL: a peer that has gone must give a failed send, not a SIGPIPE.
            const int sent = socket->sendBytes(next, static_cast<int>(rest), MSG_NOSIGNAL);
            if (sent <= 0) {
                result = false;
                break;
            }
            next += sent;
            rest -= sent;
        }
    } catch (...) {
        PrintCurrentException();
        result = false;
    }
    // Sender and receive thread work at once: a success never undoes the other's failure.
    if (!result) m_active = false;
    return result;
}

bool CNDKSocket::ReceiveMessage(CNDKMessage& message) {
    Poco::Net::StreamSocket* socket = m_pSocket.load();
    if (socket == nullptr || !m_active) return false;
    bool result = false;
    try {
        socket->setReceiveTimeout(kOneSecond);
        char buffer[kReadSize + 1] = {};
        const int received = socket->receiveBytes(buffer, kReadSize);
        // Zero bytes means the peer has closed its side; a time-out arrives as an exception. Both
        // return false and leave the message untouched.
        if (received > 0) {
            message.SetBuffer(buffer, received);
            result = true;
        }
    } catch (...) {
        PrintCurrentException();
        result = false;
    }
    if (!result) m_active = false;
    return result;
}

bool CNDKSocket::IsBufferEmpty() const {
    Poco::Net::StreamSocket* socket = m_pSocket.load();
    if (socket == nullptr) return true;
    try {
        return socket->available() <= 0;
    } catch (...) {
        return true;  // a socket that cannot tell has nothing more to give
    }
}

// Gives the local end of the connection; without a socket both arguments keep their values.
void CNDKSocket::GetAddress(std::string& ip, unsigned int& port) const {
    Poco::Net::StreamSocket* socket = m_pSocket.load();
    if (socket == nullptr) return;
    try {
        const Poco::Net::SocketAddress local = socket->address();
        ip = local.host().toString();
        port = local.port();
    } catch (...) {
        PrintCurrentException();
    }
}

void CNDKSocket::run() {
    NameThisThread("pelorn-tcp-recv");
    try {
        while (m_active) {
            Poco::Net::StreamSocket* socket = m_pSocket.load();
            if (socket == nullptr) break;
            if (WaitReadable(socket->impl()->sockfd(), kWait)) {
                // Checked again because a close during the wait also wakes the poll: readable need
                // not mean data.
                if (m_pSocket.load() == nullptr || !m_active || m_pClient == nullptr) break;
                if (!OnReceive(0)) break;
            } else if (!OnReceive(0)) {
                // A silent second: this read waits out its own second; its time-out closes.
                break;
            }
        }
    } catch (...) {
        PrintCurrentException();
    }
    // Placed after the catch so that an exception in the loop cannot leave a deferred socket open.
    FinishReceiving();
}

}  // namespace ArvennLink
