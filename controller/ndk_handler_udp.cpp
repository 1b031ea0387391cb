#include "controller/ndk_handler_udp.hpp"

#include "controller/packet_splitter.hpp"

#include <Poco/Exception.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace ArvennLink {

namespace {

constexpr std::uint16_t kConnectRT = 6501;
constexpr std::uint16_t kDisconnectRT = 6502;
constexpr std::uint16_t kStartRT = 6601;
constexpr std::uint16_t kStopRT = 6602;
constexpr std::uint16_t kServoJ = 6701;
constexpr std::uint16_t kSpeedJ = 6703;
constexpr std::uint16_t kSetInput = 6901;
constexpr std::uint16_t kSetOutput = 6902;
constexpr std::uint16_t kHeartBeat = 6999;

void PrintLine(const char* text)
{
    std::cout << text << std::endl;
}

} // namespace

CNDKHandlerUDP::CNDKHandlerUDP() : m_timer(0, 1000) {}

CNDKHandlerUDP::~CNDKHandlerUDP()
{
    // Nothing may call into this object once its members start going: end the receive thread
    // (through the close), then the dispatch thread and the heartbeat.
    CloseConnection(NDKUDPNormalDisconnection);
    WaitForReceiveThreads();
    Disconnect();
    {
        std::lock_guard<std::mutex> lock(m_lifecycleMutex);
        if (m_thread.isRunning())
            m_thread.join();
        m_timer.stop();
    }
}

void CNDKHandlerUDP::OnConnected()
{
    std::lock_guard<std::mutex> lock(m_lifecycleMutex);
    // Opened again without a disconnect in between: the threads run already.
    if (m_connected.load())
        return;
    // A dispatch thread that disconnected itself may still be on its way out, and a heartbeat
    // timer cancelled from its own callback still holds that callback: finish both first.
    if (m_thread.isRunning())
        m_thread.join();
    m_timer.stop();

    m_connected.store(1);
    m_queue.Start(true, 0.0);
    m_thread.start(*this);
    m_timer.setStartInterval(0);
    m_timer.setPeriodicInterval(1000);
    m_timer.start(Poco::TimerCallback<CNDKHandlerUDP>(*this, &CNDKHandlerUDP::onTimer), m_timerPool);
}

void CNDKHandlerUDP::OnMessage(CNDKMessage& message)
{
    const long length = message.GetLength();
    if (length <= 0 || message.GetBuffer() == nullptr)
        return;
    std::lock_guard<std::mutex> lock(m_receiveMutex);
    m_assembler.Append(message.GetBuffer(), length);
    while (m_assembler.GetPacket()) {
        const _PACKET_HEADER* header = m_assembler.CurrentHeader();
        const std::uint16_t code = header->command;
        if (!m_assembler.MergePacket(header))
            continue;  // dropped by the framing: nothing joined to hand on
        const char* data = m_assembler.Data(code);
        // A queued message holds 4102 data bytes; longer joined data is cut there. The
        // real-time records are far smaller.
        const std::int64_t joined = m_assembler.DataLength(code);
        const std::size_t kept =
            static_cast<std::size_t>(std::clamp<std::int64_t>(joined, 0, sizeof(_MESSAGE::data)));
        m_queue.PushWith([&](_MESSAGE& slot) {
            slot.code = code;
            if (kept > 0)
                std::memcpy(slot.data, data, kept);
            std::memset(slot.data + kept, 0, sizeof slot.data - kept);
            slot.length = static_cast<std::int64_t>(kept);
        });
        m_events.Set(code);
        m_assembler.CleanPacket(header);
    }
}

void CNDKHandlerUDP::OnDisconnect(NDKClientDisconnectionUDP)
{
    Disconnect();
}

void CNDKHandlerUDP::Disconnect()
{
    const bool onDispatch = Poco::Thread::current() == &m_thread;
    const bool onTimer = OnTimerThread();
    std::unique_lock<std::mutex> lock(m_lifecycleMutex, std::defer_lock);
    if (onDispatch || onTimer) {
        // The thread that holds the lock may be waiting for this very thread to finish: then
        // it is disconnecting already, and this call has nothing to add.
        if (!lock.try_lock())
            return;
    } else {
        lock.lock();
    }
    if (!m_connected.load())
        return;

    m_connectionId.store(0xFF);
    m_connected.store(0);
    m_queue.Stop();
    // The dispatch thread ends its loop when this returns, the connected flag being clear.
    if (!onDispatch && m_thread.isRunning())
        m_thread.join();
    if (onTimer)
        m_timer.restart(0);  // cancels the timer once this callback returns; no wait for it
    else
        m_timer.stop();
    SetStart(false);
    {
        std::lock_guard<std::mutex> receive(m_receiveMutex);
        m_assembler.Reset();
    }
}

void CNDKHandlerUDP::run()
{
    while (m_connected.load()) {
        try {
            if (!m_queue.Pop(m_dispatched))
                continue;
        } catch (const Poco::Exception& e) {
            std::cout << e.displayText() << std::endl;
            continue;
        }
        Dispatch(m_dispatched);
    }
}

void CNDKHandlerUDP::Dispatch(const _MESSAGE& message)
{
    switch (message.code) {
    case kAcknowledge: {
        std::uint16_t acknowledged;
        std::memcpy(&acknowledged, message.data, sizeof acknowledged);
        if (acknowledged == kStartRT)
            SetStart(true);
        else if (acknowledged == kStopRT)
            SetStart(false);
        break;
    }
    case kConnectReply:
        m_connectionId.store(static_cast<std::uint8_t>(message.data[0]));
        break;
    case kOutputSample: {
        Poco::Mutex::ScopedLock lock(m_recordMutex);
        std::memcpy(&m_sample, message.data, sizeof m_sample);
        break;
    }
    case kAlarm: {
        std::uint32_t index;
        {
            Poco::Mutex::ScopedLock lock(m_alarmMutex);
            std::memcpy(&m_alarm, message.data, sizeof m_alarm);
            index = m_alarm.index;
        }
        if (index == kDisconnectingAlarm)
            Disconnect();
        break;
    }
    default:
        break;
    }
}

bool CNDKHandlerUDP::Send(std::uint16_t code, const void* payload, long length)
{
    return SplitPacket(code, static_cast<const char*>(payload), length, m_connectionId.load(),
                       [this](const char* packet, long size) { return SendBytesToServer(packet, size); });
}

bool CNDKHandlerUDP::SendConnectRTCommand()
{
    m_connectionId.store(0);
    m_events.Reset(kConnectReply);
    const std::uint8_t payload = 1;
    if (!Send(kConnectRT, &payload, 1))
        return false;
    for (long waited = 0; m_connectionId.load() == 0 && waited < kConnectWaitMs; waited += kWaitStepMs)
        m_events.Wait(kConnectReply, kWaitStepMs);
    // A disconnect also ends the wait (connection id 0xFF); that is no connection.
    return m_connectionId.load() != 0 && m_connected.load();
}

bool CNDKHandlerUDP::SendDisconnectRTCommand()
{
    const std::uint8_t payload = 0;
    return Send(kDisconnectRT, &payload, 1);
}

bool CNDKHandlerUDP::SendSetRTControlInputCommand(_REALTIME_MONITORING_INPUT_CONFIG* config)
{
    return Send(kSetInput, config, sizeof *config);
}

bool CNDKHandlerUDP::SendSetRTControlOutputCommand(_REALTIME_MONITORING_OUTPUT_CONFIG* config)
{
    return Send(kSetOutput, config, sizeof *config);
}

bool CNDKHandlerUDP::SendStartRTControlCommand()
{
    if (m_started.load()) {
        PrintLine("RTControl is already started");
        return false;
    }
    const std::uint8_t payload = 1;
    const bool sent = Send(kStartRT, &payload, 1);
    if (sent)
        m_started.store(1);
    return sent;
}

bool CNDKHandlerUDP::SendStopRTControlCommand()
{
    if (!m_started.load()) {
        PrintLine("RTControl is already stopped");
        return false;
    }
    const std::uint8_t payload = 0;
    const bool sent = Send(kStopRT, &payload, 1);
    if (sent)
        m_started.store(0);
    return sent;
}

bool CNDKHandlerUDP::SendMoveServoJRTCommand(_MOVE_SERVOJ* command)
{
    return Send(kServoJ, command, sizeof *command);
}

bool CNDKHandlerUDP::SendMoveSpeedJRTCommand(_MOVE_SPEEDJ* command)
{
    return Send(kSpeedJ, command, sizeof *command);
}

bool CNDKHandlerUDP::SendHeartBeatCommand()
{
    const std::uint8_t payload = 0;
    return Send(kHeartBeat, &payload, 1);
}

void CNDKHandlerUDP::onTimer(Poco::Timer&)
{
    m_timerThread.store(std::this_thread::get_id());
    SendHeartBeatCommand();
    m_timerThread.store(std::thread::id{});
}

_RT_OUTPUT_SAMPLE* CNDKHandlerUDP::SendReadDataRTCommand()
{
    Poco::Mutex::ScopedLock lock(m_recordMutex);
    m_snapshot = m_sample;
    return &m_snapshot;
}

_RT_ALARM CNDKHandlerUDP::GetAlarmRecord() const
{
    Poco::Mutex::ScopedLock lock(m_alarmMutex);
    return m_alarm;
}

} // namespace ArvennLink
