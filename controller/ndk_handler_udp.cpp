#include "controller/ndk_handler_udp.hpp"

#include "controller/packet_splitter.hpp"
#include "controller/socket/ndk_print.hpp"
#include "controller/socket/thread_name.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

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

// The handler whose messages this thread is dispatching, if any.
thread_local const CNDKHandlerUDP* t_dispatching = nullptr;

} // namespace

CNDKHandlerUDP::CNDKHandlerUDP(DispatchOn dispatch)
    : m_dispatchOn(dispatch), m_heartbeat([this] { onTimer(); }, std::chrono::milliseconds(kHeartbeatMs))
{
}

CNDKHandlerUDP::~CNDKHandlerUDP()
{
    // Nothing may call into this object once its members start going: end the receive thread
    // (through the close), then the dispatch thread and the heartbeat.
    CloseConnection(NDKUDPNormalDisconnection);
    WaitForReceiveThreads();
    Disconnect();
    m_heartbeat.Stop();
}

void CNDKHandlerUDP::OnConnected()
{
    // A dispatch thread of an earlier session that disconnected itself may still be on its way
    // out; it takes none of the transport's locks, so it can be joined under them.
    JoinRetiredThreads();
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(m_lifecycleMutex);
        if (RealtimeProbe* probe = Probe())
            probe->Connecting();
        // Opened again without a disconnect in between: the threads run already.
        if (m_connected.load())
            return;
        // Messages an ended session left queued (its dispatch thread is gone) would act on this
        // one: an old alarm 3014 would end it, an old reply set its id. They are dropped.
        m_queue.Start(false, 0.0);
        while (m_queue.Pop(m_dispatched)) {
        }
        m_connected.store(1);
        m_queue.Start(m_dispatchOn == DispatchOn::Thread, 0.0);
        if (m_dispatchOn == DispatchOn::Caller)
            return;
        try {
            auto thread = std::make_unique<Poco::Thread>();
            thread->start(*this);
            m_thread = std::move(thread);
            if (RealtimeProbe* probe = Probe())
                probe->ThreadsStarting();
            m_heartbeat.Start();
        } catch (...) {
            // Not connected after all, as before the open; the transport cleans up after it.
            failure = std::current_exception();
            m_connected.store(0);
            m_queue.Stop();
            if (m_thread)
                m_retired.push_back(std::move(m_thread));
            m_heartbeat.Cancel();
        }
    }
    if (failure) {
        JoinRetiredThreads();
        std::rethrow_exception(failure);
    }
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
    // Each datagram is framed on its own: what is left of it never joins the next one.
    if (m_assembler.DropPartialPacket())
        ++m_partialDatagrams;
}

void CNDKHandlerUDP::OnDisconnect(NDKClientDisconnectionUDP)
{
    Disconnect();
}

bool CNDKHandlerUDP::EndSessionLocked()
{
    if (!m_connected.load())
        return false;
    m_connected.store(0);
    m_connectionId.store(0xFF);
    m_idChanged.notify_all();
    m_queue.Stop();
    if (m_thread)
        m_retired.push_back(std::move(m_thread));
    SetStart(false);
    m_acknowledged.store(0);
    return true;
}

void CNDKHandlerUDP::Disconnect()
{
    if (RealtimeProbe* probe = Probe())
        probe->Disconnecting();
    const bool onDispatch = t_dispatching == this;
    const bool onTimer = m_heartbeat.OnTimerThread();
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(m_lifecycleMutex);
        ended = EndSessionLocked();
    }
    // The dispatch thread and the heartbeat wait for nothing here: the thread opening the
    // transport may hold its mutex, which a heartbeat's send needs, and wait for them.
    if (!onDispatch && !onTimer)
        JoinRetiredThreads();
    if (!ended)
        return;
    if (onDispatch || onTimer)
        m_heartbeat.Cancel();
    else
        m_heartbeat.Stop();
    std::lock_guard<std::mutex> receive(m_receiveMutex);
    m_assembler.Reset();
}

void CNDKHandlerUDP::JoinRetiredThreads()
{
    std::lock_guard<std::mutex> joining(m_joinMutex);
    std::vector<std::unique_ptr<Poco::Thread>> retired;
    {
        std::lock_guard<std::mutex> lock(m_lifecycleMutex);
        retired.swap(m_retired);
    }
    // Each ends promptly: its queue is stopped, its loop's flag clear, and acting on a message
    // waits for nothing.
    for (auto& thread : retired)
        thread->join();
}

void CNDKHandlerUDP::run()
{
    NameThisThread("pelorn-rt-disp");
    t_dispatching = this;
    while (m_connected.load()) {
        try {
            if (!m_queue.Pop(m_dispatched))
                continue;
            if (RealtimeProbe* probe = Probe())
                probe->Dispatching(m_dispatched.code);
            Dispatch(m_dispatched);
        } catch (...) {
            // The message is lost, the loop goes on; a primitive that keeps failing does not
            // make it spin.
            PrintCurrentException();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    t_dispatching = nullptr;
}

int CNDKHandlerUDP::DispatchQueued()
{
    struct Dispatching {
        explicit Dispatching(const CNDKHandlerUDP* h) : outer(std::exchange(t_dispatching, h)) {}
        ~Dispatching() { t_dispatching = outer; }
        const CNDKHandlerUDP* outer;
    } dispatching(this);
    int taken = 0;
    while (m_dispatchOn == DispatchOn::Caller && m_connected.load() && m_queue.Pop(m_dispatched)) {
        Dispatch(m_dispatched);
        ++taken;
    }
    return taken;
}

void CNDKHandlerUDP::Dispatch(const _MESSAGE& message)
{
    switch (message.code) {
    case kAcknowledge: {
        std::uint16_t acknowledged;
        std::memcpy(&acknowledged, message.data, sizeof acknowledged);
        // An acknowledgement of an ended session must not arm the watchdog again.
        std::lock_guard<std::mutex> lock(m_lifecycleMutex);
        if (!m_connected.load())
            break;
        if (acknowledged == kStartRT) {
            SetStart(true);
            if (m_started.load())
                m_acknowledged.store(1);
        } else if (acknowledged == kStopRT) {
            SetStart(false);
        }
        break;
    }
    case kConnectReply: {
        {
            // Not after a disconnect: the id stays 0xFF until the next connect command.
            std::lock_guard<std::mutex> lock(m_lifecycleMutex);
            if (m_connected.load())
                m_connectionId.store(static_cast<std::uint8_t>(message.data[0]));
        }
        m_idChanged.notify_all();
        break;
    }
    case kOutputSample:
        // Records flow only once the controller has taken the start, whatever became of its
        // acknowledgement.
        if (m_started.load())
            m_acknowledged.store(1);
        m_sample.Publish([&](_RT_OUTPUT_SAMPLE& slot) {
            if (RealtimeProbe* probe = Probe())
                probe->StoringRecord();
            std::memcpy(&slot, message.data, sizeof slot);
        });
        break;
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
    {
        std::lock_guard<std::mutex> lock(m_lifecycleMutex);
        m_connectionId.store(0);
    }
    m_events.Reset(kConnectReply);
    const std::uint8_t payload = 1;
    if (!Send(kConnectRT, &payload, 1))
        return false;
    // Woken when the dispatch thread has stored reply 6001's id, or by a disconnect (0xFF).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectWaitMs);
    std::unique_lock<std::mutex> lock(m_lifecycleMutex);
    m_idChanged.wait_until(lock, deadline, [this] { return m_connectionId.load() != 0; });
    // A disconnect also ends the wait; that is no connection.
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
    std::lock_guard<std::mutex> lock(m_startStopMutex);
    if (m_started.load()) {
        PrintLine("RTControl is already started");
        return false;
    }
    const std::uint8_t payload = 1;
    // Started and armed before the send: the answer can be dispatched before the send returns.
    m_acknowledged.store(0);
    m_started.store(1);
    SetStart(true);
    const bool sent = Send(kStartRT, &payload, 1);
    if (!sent) {
        m_started.store(0);
        SetStart(false);
    }
    return sent;
}

bool CNDKHandlerUDP::ResendStartRTControlCommand()
{
    std::lock_guard<std::mutex> lock(m_startStopMutex);
    if (!m_started.load() || m_acknowledged.load())
        return false;
    const std::uint8_t payload = 1;
    return Send(kStartRT, &payload, 1);
}

bool CNDKHandlerUDP::SendStopRTControlCommand()
{
    std::lock_guard<std::mutex> lock(m_startStopMutex);
    if (!m_started.load()) {
        PrintLine("RTControl is already stopped");
        return false;
    }
    const std::uint8_t payload = 0;
    const bool sent = Send(kStopRT, &payload, 1);
    if (sent) {
        m_started.store(0);
        m_acknowledged.store(0);
        // The records end with the stop: silence from now on is no lost link.
        SetStart(false);
    }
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

void CNDKHandlerUDP::onTimer()
{
    SendHeartBeatCommand();
}

_RT_OUTPUT_SAMPLE* CNDKHandlerUDP::SendReadDataRTCommand()
{
    return &m_sample.Latest();
}

_RT_ALARM CNDKHandlerUDP::GetAlarmRecord() const
{
    Poco::Mutex::ScopedLock lock(m_alarmMutex);
    return m_alarm;
}

CNDKHandlerUDP::ReceiveState CNDKHandlerUDP::GetReceiveState() const
{
    std::lock_guard<std::mutex> lock(m_receiveMutex);
    return ReceiveState{m_assembler.Fill(), m_assembler.GetCounters(), m_partialDatagrams};
}

} // namespace ArvennLink
