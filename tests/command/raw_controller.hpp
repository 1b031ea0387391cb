#pragma once

// A bare controller end on a loopback address: accepts one command-channel connection,
// records every packet it receives (cut with the test's own wire code) and lets a test answer
// them or push packets unasked.

#include "wire.hpp"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wire {

struct Received {
    std::uint16_t code;
    std::uint8_t count, index, id;
    Bytes raw;      // the whole packet
    Bytes payload;
};

class RawController {
public:
    using Responder = std::function<void(const Received&, RawController&)>;

    // The port is never shared with another listener, so no connection can land in another
    // process.
    explicit RawController(const std::string& address, unsigned short port = 12345) : m_address(address)
    {
        Poco::Net::ServerSocket server;
        server.bind(Poco::Net::SocketAddress(address, port), true, false);
        server.listen(8);
        m_server = server;
        m_thread = std::thread([this] { Serve(); });
    }
    const std::string& Address() const { return m_address; }
    ~RawController()
    {
        m_stop = true;
        if (m_chatter.joinable())
            m_chatter.join();
        m_thread.join();
    }

    // Keeps the channel from falling silent: sends packet every period until destroyed.
    void Chatter(Bytes packet, std::chrono::milliseconds period)
    {
        m_chatter = std::thread([this, packet, period] {
            while (!m_stop) {
                std::this_thread::sleep_for(period);
                try {
                    Send(packet);
                } catch (...) {
                }
            }
        });
    }

    void OnPacket(Responder responder)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_responder = std::move(responder);
    }

    void Send(const Bytes& bytes)
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        if (m_peer && !m_closing)
            m_peer->sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    }
    // Ends the connection as a controller that goes away: the client reads the end of the
    // stream. Only the serving thread closes and drops sockets, so that none goes under its
    // poll.
    void Close()
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        if (m_peer && !m_closing) {
            m_closing = true;
            try {
                m_peer->shutdown();
            } catch (...) {
            }
        }
    }

    std::vector<Received> Packets() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }
    std::vector<Received> PacketsOf(std::uint16_t code) const
    {
        std::vector<Received> out;
        for (auto& p : Packets())
            if (p.code == code)
                out.push_back(p);
        return out;
    }
    bool WaitForPackets(std::uint16_t code, std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) const
    {
        return Eventually([&] { return PacketsOf(code).size() >= n; }, limit);
    }
    Poco::Net::SocketAddress PeerAddress() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_peerAddress;
    }

private:
    void Serve()
    {
        while (!m_stop) {
            if (!m_server.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ))
                continue;
            Poco::Net::SocketAddress from;
            Poco::Net::StreamSocket peer = m_server.acceptConnection(from);
            {
                std::lock_guard<std::mutex> lock(m_sendMutex);
                m_peer = peer;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_peerAddress = from;
            }
            Read(peer);
            std::lock_guard<std::mutex> lock(m_sendMutex);
            m_peer.reset();
            m_closing = false;
        }
    }

    void Read(Poco::Net::StreamSocket peer)
    {
        Bytes buffer;
        unsigned char chunk[4096];
        while (!m_stop) {
            try {
                if (!peer.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ))
                    continue;
                const int n = peer.receiveBytes(chunk, sizeof chunk);
                if (n <= 0)
                    return;
                buffer.insert(buffer.end(), chunk, chunk + n);
            } catch (...) {
                return;
            }
            while (buffer.size() >= 8) {
                const std::size_t length = buffer[0] | (buffer[1] << 8);
                if (length < 8) {
                    buffer.clear();
                    break;
                }
                if (buffer.size() < length)
                    break;
                Received r;
                r.raw.assign(buffer.begin(), buffer.begin() + static_cast<long>(length));
                r.payload.assign(r.raw.begin() + 8, r.raw.end());
                r.count = r.raw[2];
                r.index = r.raw[3];
                r.id = r.raw[4];
                r.code = Code(r.raw);
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(length));
                Responder responder;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_packets.push_back(r);
                    responder = m_responder;
                }
                if (responder)
                    responder(r, *this);
            }
        }
    }

    std::string m_address;
    Poco::Net::ServerSocket m_server;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::thread m_chatter;
    mutable std::mutex m_mutex;
    std::mutex m_sendMutex;
    std::optional<Poco::Net::StreamSocket> m_peer;
    bool m_closing = false;  // m_sendMutex
    Poco::Net::SocketAddress m_peerAddress;
    Responder m_responder;
    std::vector<Received> m_packets;
};

// Makes the controller answer the handshake (with connection id `id`) and the version query of
// every connection, as a controller does; `extra` sees every other packet.
inline void AnswerOpening(RawController& controller, std::uint8_t id, RawController::Responder extra = nullptr)
{
    controller.OnPacket([id, extra](const Received& r, RawController& c) {
        if (r.code == 1001) {
            c.Send(Packet(1, {id}));
        } else if (r.code == 1810) {
            Bytes reply(288, 0);
            std::memcpy(reply.data() + 32, "DF20005", 7);
            std::memcpy(reply.data() + 256, "FB0211", 6);
            c.Send(Packet(209, reply));
        } else if (extra) {
            extra(r, c);
        }
    });
}

} // namespace wire
