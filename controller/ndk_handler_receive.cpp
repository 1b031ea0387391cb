#include "controller/flange_correction.hpp"
#include "controller/ndk_handler.hpp"
#include "controller/process_state.hpp"
#include "controller/socket/ndk_print.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace ArvennLink {

namespace {

// Answers to queries this system never sends: their events are set, nothing is queued.
bool IsUnqueuedReply(unsigned code) { return code == 91 || code == 94 || code == 287 || code == 40100; }

unsigned char ByteAt(const char* data, std::int64_t length, std::int64_t i)
{
    return i < length ? static_cast<unsigned char>(data[i]) : 0;
}

// The dispatch thread acts on codes up to this one.
constexpr unsigned kLastDispatchedCode = 397;

} // namespace

void CNDKHandler::OnMessage(CNDKMessage& message)
{
    const long length = message.GetLength();
    if (length <= 0 || message.GetBuffer() == nullptr)
        return;
    std::lock_guard<std::mutex> lock(m_receiveMutex);
    // Bytes a closed connection still hands over would write over the disconnect's reset.
    if (!m_receiving.load())
        return;
    m_assembler.Append(message.GetBuffer(), length);
    while (m_assembler.GetPacket())
        HandlePacket(*m_assembler.CurrentHeader());
}

void CNDKHandler::HandlePacket(const _PACKET_HEADER& header)
{
    const unsigned code = header.command;
    // No per-code entry and no event exist above the table; the controller sends no such
    // code, so the packet is counted and dropped without any lookup.
    if (!CCodeEvents::HasEvent(code)) {
        ++m_unknownCodePackets;
        return;
    }
    if (!m_assembler.MergePacket(&header)) {
        ++m_droppedPackets;
        return;
    }
    if (IsUnqueuedReply(code)) {
        m_events.Set(code);
        m_assembler.CleanPacket(&header);
        return;
    }

    const char* data = m_assembler.Data(code);
    const std::int64_t length = m_assembler.DataLength(code);
    // A message longer than a queue slot is queued cut to the slot; its length says how much
    // it carries. No code the dispatch thread acts on comes near that size.
    const std::size_t kept = static_cast<std::size_t>(
        std::clamp<std::int64_t>(length, 0, static_cast<std::int64_t>(kMessageDataSize)));
    m_queue.PushWith([&](_MESSAGE& slot) {
        slot.code = static_cast<std::uint16_t>(code);
        if (kept > 0)
            std::memcpy(slot.data, data, kept);
        std::memset(slot.data + kept, 0, kMessageDataSize - kept);
        slot.length = static_cast<std::int64_t>(kept);
    });
    // Stored before the event is set, so that a waiter woken by it finds what it waits for.
    UpdateReceiveState(code, data, length);
    m_events.Set(code);
    m_assembler.CleanPacket(&header);
}

void CNDKHandler::UpdateReceiveState(unsigned code, const char* data, std::int64_t length)
{
    switch (code) {
    case 1:
        SetConnectionId(static_cast<std::uint8_t>(ByteAt(data, length, 0)));
        break;
    case 102: {
        const int n = ByteAt(data, length, 0);
        if (n != m_robotState.load() && n <= 10) {
            if (n == 3 || n == 6 || n == 10) {
                const std::uint8_t count = m_safeOffWait.load();
                if (count != 0)
                    m_safeOffWait.store(static_cast<std::uint8_t>(count - 1));
            } else if (n == 1 || n == 8) {
                m_safeOffWait.store(2);
            }
        }
        m_robotState.store(n);
        m_robotStateReported.store(true, std::memory_order_release);
        break;
    }
    case 107: {
        const int n = ByteAt(data, length, 0);
        if (n != m_state107.load() && n == 2) {
            const std::uint8_t count = m_safeOffWait.load();
            if (count != 0)
                m_safeOffWait.store(static_cast<std::uint8_t>(count - 1));
        }
        m_state107.store(n);
        break;
    }
    case 245:
        m_safetyStop.store(1);
        break;
    case 303: {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<std::uint32_t>(ByteAt(data, length, 2 + i)) << (8 * i);
        if (ByteAt(data, length, 1) == 1 && value == 1041)
            m_safetyStop.store(1);
        break;
    }
    default:
        break;
    }
}

void CNDKHandler::run()
{
    pthread_setname_np(pthread_self(), kDispatchThreadName);
    while (IsConnected() && !m_queue.IsStopped()) {
        // Whatever a message or the queue throws, the channel keeps being served.
        try {
            if (!m_queue.Pop(m_dispatchMessage))
                continue;
            Dispatch(m_dispatchMessage);
        } catch (...) {
            PrintCurrentException();
        }
    }
}

std::size_t CNDKHandler::DispatchQueued()
{
    {
        std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
        if (m_dispatchUnjoined)
            return 0;
    }
    std::size_t n = 0;
    while (m_queue.Pop(m_dispatchMessage)) {
        Dispatch(m_dispatchMessage);
        ++n;
    }
    return n;
}

void CNDKHandler::Dispatch(const _MESSAGE& message)
{
    const unsigned code = message.code;
    if (code > kLastDispatchedCode)
        return;
    const auto* d = reinterpret_cast<const unsigned char*>(message.data);
    // Records take their stated size whatever the length; the slot is zero beyond it.
    const std::size_t length = static_cast<std::size_t>(message.length);
    // The connection id (reply 1), robot state (102) and the state of reply 107 are stored by
    // the receive path when the packet arrives, before its event wakes a waiter; storing them
    // again here, late, could only put back a stale value over a newer report or over the robot
    // state a command has just set.
    switch (code) {
    case 77:
    case 111:
        m_robotSystem.store(d[0]);
        break;
    case 101:
        m_monitoring.Store(d, length);
        m_positionReported.store(true, std::memory_order_release);
        break;
    case 103:
        m_ctrlIO.Store(d, length);
        break;
    case 104:
        m_modbus.Store(d, length);
        break;
    case 108: {
        const std::size_t n = strnlen(message.data, 255);
        std::lock_guard<std::mutex> lock(m_toolMutex);
        m_toolName.assign(message.data, n);
        break;
    }
    case 112: {
        const bool newFlange = CheckNewFlange();
        m_monitoringEx.Store(d, length, [newFlange](unsigned char* record) {
            ApplyFlangeBoardCorrections(record, newFlange);
        });
        break;
    }
    case 113:
        m_ctrlIOEx.Store(d, length);
        break;
    case 209: {
        {
            std::lock_guard<std::mutex> lock(m_replyMutex);
            std::memcpy(m_reply, d, sizeof(_SYSTEM_VERSION));
        }
        m_replyPending.store(0);
        break;
    }
    case 244:
        m_modbusResult.store(d[0]);
        break;
    default:
        break;
    }
}

} // namespace ArvennLink
