#include "controller/socket/ndk_socket_udp.hpp"

#include "controller/socket/ndk_client_udp.hpp"
#include "controller/socket/ndk_print.hpp"
#include "controller/socket/thread_name.hpp"
#include "controller/socket/udp_local_port.hpp"
#include "controller/socket/wait_readable.hpp"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

namespace ArvennLink {

namespace {

const Poco::Timespan kOneSecond(1, 0);
constexpr std::chrono::milliseconds kSilence{1000};
constexpr int kReadSize = 4096;

void print_local_port(unsigned short port) { PrintLine("usClientPort : " + std::to_string(port)); }

}  // namespace

CNDKSocketUDP::~CNDKSocketUDP() {
    try {
        Close();
    } catch (...) {
        PrintCurrentException();
    }
}

bool CNDKSocketUDP::Connect(const std::string& host, unsigned int& port) {
    unsigned short local = DrawUdpLocalPort();
    print_local_port(local);
    try {
        const Poco::Net::SocketAddress server(host, static_cast<Poco::UInt16>(port & 0xFFFFu));
        // Bound without address reuse, so that a port held by another client is refused. Every
        // connect of the same second draws the same ports, so drawing again would meet the
        // same siblings: the system chooses instead (port 0, a value the draw itself can give).
        std::shared_ptr<Poco::Net::DatagramSocket> socket;
        try {
            socket = std::make_shared<Poco::Net::DatagramSocket>(Poco::Net::SocketAddress(Poco::Net::IPAddress(), local), false);
        } catch (const Poco::Exception& e) {
            if (e.code() != EADDRINUSE || local == 0) throw;
            local = 0;
            print_local_port(local);
            socket = std::make_shared<Poco::Net::DatagramSocket>(Poco::Net::SocketAddress(Poco::Net::IPAddress(), local), false);
        }
        m_owned = socket;
        m_pSocket = socket.get();
        socket->connect(server);
        m_stop = false;
        OnConnect(0);
        return true;
    } catch (...) {
        PrintCurrentException();
    }
    return false;
}

bool CNDKSocketUDP::Initialize() {
    if (Poco::Net::DatagramSocket* socket = m_pSocket.load()) socket->setSendTimeout(kOneSecond);
    return true;
}

void CNDKSocketUDP::ShutDown() { m_stop = true; }

void CNDKSocketUDP::Close() {
    if (m_pSocket.exchange(nullptr) == nullptr) return;
    // The wake runs while the receive thread cannot have let its share go yet. Only the reading
    // half is shut: a sender that took its share before the close still sends.
    const bool handed = m_closer.Defer(std::move(m_owned), [](const std::shared_ptr<Poco::Net::DatagramSocket>& s) {
        ::shutdown(s->impl()->sockfd(), SHUT_RD);  // wakes the receive loop's wait at once
    });
    m_owned.reset();
    if (handed) {
        if (TransportProbe* probe = m_pClient != nullptr ? m_pClient->Probe() : nullptr) probe->HandedOver();
    }
}

void CNDKSocketUDP::FinishReceiving() { m_closer.EndReceiving(); }

bool CNDKSocketUDP::SendMessage(CNDKMessage& message) { return SendBytes(message.GetBuffer(), message.GetLength()); }

bool CNDKSocketUDP::SendBytes(const void* data, long length) {
    Poco::Net::DatagramSocket* socket = m_pSocket.load();
    return socket != nullptr && SendDatagram(*socket, data, length);
}

bool CNDKSocketUDP::SendDatagram(Poco::Net::DatagramSocket& socket, const void* data, long length) {
    try {
        const char* next = static_cast<const char*>(data);
        long rest = length;
        while (rest > 0) {
            const int sent = socket.sendBytes(next, static_cast<int>(rest));
            if (sent <= 0) return false;
            next += sent;
            rest -= sent;
        }
        return true;
    } catch (...) {
        PrintCurrentException();
    }
    return false;
}

bool CNDKSocketUDP::ReceiveMessage(CNDKMessage& message) {
    const Read read = Receive(message);
    return read == Read::Datagram || read == Read::Empty;
}

CNDKSocketUDP::Read CNDKSocketUDP::Receive(CNDKMessage& message) {
    Poco::Net::DatagramSocket* socket = m_pSocket.load();
    if (socket == nullptr) return Read::Failed;
    try {
        char buffer[kReadSize + 1] = {};
        const int received = socket->receiveBytes(buffer, kReadSize, MSG_DONTWAIT);
        if (received > 0) {
            message.SetBuffer(buffer, received);
            return Read::Datagram;
        }
        return received == 0 ? Read::Empty : Read::Failed;
    } catch (const Poco::TimeoutException&) {
        return Read::Nothing;  // Poco reports a read that would have waited as a time-out
    } catch (...) {
        PrintCurrentException();
    }
    return Read::Failed;
}

bool CNDKSocketUDP::IsBufferEmpty() const {
    Poco::Net::DatagramSocket* socket = m_pSocket.load();
    if (socket == nullptr) return true;
    try {
        return socket->available() <= 0;
    } catch (...) {
        return true;  // a socket that cannot tell has nothing more to give
    }
}

void CNDKSocketUDP::run() {
    NameThisThread("pelorn-rt-recv");
    try {
        // The silence watchdog: a started channel that heard nothing for a second, counted from
        // the last datagram or from the arming, whichever came later, is closed.
        auto last_heard = std::chrono::steady_clock::now();
        while (!m_stop) {
            Poco::Net::DatagramSocket* socket = m_pSocket.load();
            if (socket == nullptr) break;
            const bool armed = m_pClient != nullptr && m_pClient->GetStart();
            auto wait = kSilence;
            if (armed) {
                const auto since = std::max(last_heard, m_pClient->ArmedAt());
                const auto left = since + kSilence - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero()) {
                    m_pClient->CloseConnectionIfCurrent(this);
                    // Closed (or no longer current): the loop ends with the stop flag.
                    last_heard = std::chrono::steady_clock::now();
                    continue;
                }
                wait = std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1);
            }
            if (WaitReadable(socket->impl()->sockfd(), wait)) {
                if (m_stop) break;
                last_heard = std::chrono::steady_clock::now();
                OnReceive(0);
            }
        }
    } catch (...) {
        PrintCurrentException();
    }
    if (TransportProbe* probe = m_pClient != nullptr ? m_pClient->Probe() : nullptr) probe->ReceiveEnded();
    FinishReceiving();
}

}  // namespace ArvennLink
