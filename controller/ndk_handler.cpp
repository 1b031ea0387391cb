#include "controller/ndk_handler.hpp"

#include "controller/base64_text.hpp"
#include "controller/handshake_text.hpp"
#include "controller/packet_splitter.hpp"
#include "controller/protocol_version.hpp"
#include "controller/seed.hpp"

#include <Poco/Exception.h>

#include <cstdio>
#include <cstring>
#include <iostream>

namespace ArvennLink {

namespace {

constexpr std::uint8_t kDisconnectedId = 0xFF;
constexpr std::size_t kHandshakeSize = 161;
constexpr std::size_t kHandshakeTextAt = 33;
constexpr std::size_t kKeySize = 16;
constexpr std::size_t kVersionSize = sizeof(_SYSTEM_VERSION);

// Wipes key material in a way the optimiser cannot drop.
void Wipe(void* p, std::size_t n)
{
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    while (n--)
        *b++ = 0;
}

} // namespace

bool HandshakeText(const std::string& address, unsigned int port, char (&text)[kHandshakeTextLength + 1])
{
    if (address.empty() || address.size() > kKeySize)
        return false;
    unsigned char key[kKeySize] = {};
    std::memcpy(key, address.data(), address.size());
    std::uint32_t subkeys[32];
    SEED_KeySchedKey(subkeys, key);
    unsigned char block[16] = {};
    std::snprintf(reinterpret_cast<char*>(block), sizeof block, "%u", port);
    SEED_Encrypt(block, subkeys);
    Wipe(key, sizeof key);
    Wipe(subkeys, sizeof subkeys);
    static_assert(Base64Length(sizeof block) == kHandshakeTextLength);
    return EncodeBase64(block, sizeof block, text, sizeof text) ==
           static_cast<long>(kHandshakeTextLength);
}

CNDKHandler::CNDKHandler() : m_safety(0)
{
    StoreSafetyMode(6, 3);
    std::memset(m_reply, 0, sizeof m_reply);
    std::memset(&m_dispatchMessage, 0, sizeof m_dispatchMessage);
    m_dispatchThread.setName(kDispatchThreadName);
}

CNDKHandler::~CNDKHandler()
{
    // Closing runs OnDisconnect, which stops and joins the dispatch thread; then no receive
    // thread may still call into this object while its members go.
    if (IsConnected())
        CloseConnection();
    // Connected without a transport connection (OnConnected called directly): close here.
    if (IsConnected())
        OnDisconnect(NDKNormalDisconnection);
    WaitForReceiveThreads();
    // A dispatch thread that outlived its bound still runs on this object: freeing it under
    // the thread would be worse than waiting.
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    if (m_dispatchUnjoined && !JoinDispatchThread(kDispatchJoinMs)) {
        m_dispatchThread.join();
        m_dispatchUnjoined = false;
    }
}

bool CNDKHandler::IsConnected() const { return (m_link.load() & 0xFF) != 0; }

std::uint8_t CNDKHandler::GetConnectionId() const
{
    return static_cast<std::uint8_t>(m_link.load() >> 8);
}

void CNDKHandler::SetConnectionId(std::uint8_t id)
{
    // Only a connected handler takes an id: a late reply never undoes the disconnect's 0xFF.
    std::uint16_t link = m_link.load();
    while ((link & 0xFF) != 0 && !m_link.compare_exchange_weak(link, Link(1, id))) {
    }
}

void CNDKHandler::StoreSafetyMode(int mode, int event)
{
    m_safety.store((static_cast<std::uint64_t>(static_cast<std::uint32_t>(mode)) << 32) |
                   static_cast<std::uint32_t>(event));
}

int CNDKHandler::GetSafetyMode() const { return static_cast<std::int32_t>(m_safety.load() >> 32); }

int CNDKHandler::GetSafetyModeEvent() const
{
    return static_cast<std::int32_t>(m_safety.load() & 0xFFFFFFFFu);
}

void CNDKHandler::SetApplyEmul(bool emulator) { m_emulator.store(emulator); }

void CNDKHandler::ResetRobotState() { m_robotState.store(3); }

std::string CNDKHandler::GetCurrentToolName() const
{
    std::lock_guard<std::mutex> lock(m_toolMutex);
    return m_toolName;
}

void CNDKHandler::CopyReplyBuffer(unsigned char* out) const
{
    std::lock_guard<std::mutex> lock(m_replyMutex);
    std::memcpy(out, m_reply, sizeof m_reply);
}

void CNDKHandler::ResetReplyBuffer()
{
    std::lock_guard<std::mutex> lock(m_replyMutex);
    std::memset(m_reply, 0, sizeof m_reply);
    std::memcpy(m_reply + 32, "GFXXXXXX", 9);
}

void CNDKHandler::OnConnected()
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    Connect(true);
}

void CNDKHandler::ConnectWithoutDispatchThread()
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    Connect(false);
}

void CNDKHandler::Connect(bool startDispatchThread)
{
    // Opened again without a disconnect in between: the dispatch thread serves on.
    if (IsConnected())
        return;
    // A thread object is only started again once its last run has been joined: a run that is
    // never joined keeps its stack for ever.
    if (!JoinDispatchThread(kDispatchJoinMs))
        throw Poco::SystemException("the dispatch thread of the last connection has not ended");
    const std::uint8_t id = GetConnectionId();
    m_disconnecting.store(false);
    {
        std::lock_guard<std::mutex> lock(m_receiveMutex);
        m_receiving.store(true);
    }
    m_link.store(Link(1, id));
    m_queue.Start(startDispatchThread, kDispatchWaitMs);
    if (!startDispatchThread)
        return;
    try {
        m_dispatchThread.start(*this);
        m_dispatchUnjoined = true;
    } catch (...) {
        // Connected without a dispatch thread no reply would ever be taken: not connected.
        m_queue.Stop();
        {
            std::lock_guard<std::mutex> lock(m_receiveMutex);
            m_receiving.store(false);
        }
        m_link.store(Link(0, id));
        throw;
    }
}

bool CNDKHandler::JoinDispatchThread(long boundMs)
{
    if (!m_dispatchUnjoined)
        return true;
    // The dispatch thread never closes the connection, so it never gets here itself.
    if (Poco::Thread::current() == &m_dispatchThread)
        return false;
    if (!m_dispatchThread.tryJoin(boundMs)) {
        std::cout << "The command channel's dispatch thread did not end within " << boundMs << " ms"
                  << std::endl;
        return false;
    }
    m_dispatchUnjoined = false;
    return true;
}

void CNDKHandler::OnDisconnect(NDKClientDisconnection)
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    if (!IsConnected())
        return;
    // Waits end from here on, and report the disconnect rather than success.
    m_disconnecting.store(true);
    {
        // OnMessage drops what a closed connection still hands over.
        std::lock_guard<std::mutex> lock(m_receiveMutex);
        m_receiving.store(false);
        m_assembler.Reset();
    }
    m_queue.Stop();
    if (CommandProbe* probe = m_commandProbe.load())
        probe->Disconnecting();
    // Nothing that the receive path or the dispatch thread still had in hand can write over
    // the reset values: both are stopped first, and what the old connection sent and nobody
    // took yet (a handshake reply among it) never reaches the next one.
    JoinDispatchThread(kDispatchJoinMs);
    m_queue.Clear();
    ResetStateAfterDisconnect();
    // Published last, so whoever sees the handler disconnected sees every field reset.
    m_link.store(Link(0, kDisconnectedId));
}

void CNDKHandler::ResetStateAfterDisconnect()
{
    m_positionReported.store(false, std::memory_order_release);
    m_robotStateReported.store(false, std::memory_order_release);
    m_modbusResult.store(0);
    m_replyPending.store(0);
    ResetReplyBuffer();
    m_robotState.store(15);
    StoreSafetyMode(1, 3);
    m_robotSystem.store(0);
    m_state107.store(19);
    m_safeOffWait.store(0);
    m_safetyStop.store(0);
    m_emulator.store(false);
    m_protocolVersion.store(0);
    {
        std::lock_guard<std::mutex> lock(m_toolMutex);
        m_toolName.clear();
    }
    m_monitoring.Clear();
    m_ctrlIO.Clear();
    m_monitoringEx.Clear();
    m_ctrlIOEx.Clear();
    m_modbus.Clear();
}

bool CNDKHandler::SendAuthData()
{
    if (!Linked())
        return false;
    std::string address;
    unsigned int port = 0;
    GetIpAndPort(address, port);
    char payload[kHandshakeSize] = {};
    payload[0] = 4;
    char text[kHandshakeTextLength + 1];
    // An address text beyond the 16-byte key (an IPv6 address) cannot make a key the controller
    // would recognise.
    if (!HandshakeText(address, port, text)) {
        std::cout << "Handshake refused: local address does not fit the key : " << address
                  << std::endl;
        return false;
    }
    std::memcpy(payload + kHandshakeTextAt, text, kHandshakeTextLength);

    SetConnectionId(0);
    m_events.Reset(1);
    if (!SendPlain(1001, payload, static_cast<long>(sizeof payload)))
        return false;

    return WaitWhile(1, kHandshakeTimeoutMs, [this] { return GetConnectionId() == 0; });
}

bool CNDKHandler::GetSystemVersion(_SYSTEM_VERSION* out)
{
    if (!Linked())
        return false;
    m_replyPending.store(1);
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        std::memset(m_reply, 0, sizeof m_reply);
    }
    m_events.Reset(209);
    if (!SendPlain(1810, nullptr, 0))
        return false;

    // A disconnect ends the wait with the reset reply, which is still handed out.
    if (!WaitWhile(209, kVersionQueryTimeoutMs, [this] { return m_replyPending.load() != 0; }) &&
        Linked()) {
        m_replyPending.store(0);
        return false;
    }

    unsigned char reply[kVersionSize] = {};
    if (Linked()) {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        std::memcpy(reply, m_reply, sizeof reply);
    } else {
        // What the disconnect leaves in the reply buffer, whether or not its reset ran yet.
        std::memcpy(reply + 32, "GFXXXXXX", 9);
    }
    if (out != nullptr)
        std::memcpy(out, reply, sizeof reply);
    m_protocolVersion.store(ProtocolVersionFromReply(reply));
    return true;
}

bool CNDKHandler::SplitPacket(unsigned short code, char* data, long length)
{
    return SendPlain(code, data, length);
}

bool CNDKHandler::SendPlain(unsigned short code, const void* payload, long len)
{
    return ArvennLink::SplitPacket(
        code, static_cast<const char*>(payload), len, GetConnectionId(),
        [this](const char* packet, long size) { return SendBytesToServer(packet, size); });
}

int CNDKHandler::GetReceiveFill() const
{
    std::lock_guard<std::mutex> lock(m_receiveMutex);
    return m_assembler.Fill();
}

std::size_t CNDKHandler::GetUnfinishedBytes() const
{
    std::lock_guard<std::mutex> lock(m_receiveMutex);
    return m_assembler.UnfinishedBytes();
}

CPacketAssembler::Counters CNDKHandler::GetFramingCounters() const
{
    std::lock_guard<std::mutex> lock(m_receiveMutex);
    return m_assembler.GetCounters();
}

bool CNDKHandler::GetPacket()
{
    std::lock_guard<std::mutex> lock(m_receiveMutex);
    return m_assembler.GetPacket();
}

bool CNDKHandler::MergePacket(_PACKET_HEADER* header)
{
    std::lock_guard<std::mutex> lock(m_receiveMutex);
    return m_assembler.MergePacket(header);
}

void CNDKHandler::CleanPacket(_PACKET_HEADER* header)
{
    std::lock_guard<std::mutex> lock(m_receiveMutex);
    m_assembler.CleanPacket(header);
}

} // namespace ArvennLink
