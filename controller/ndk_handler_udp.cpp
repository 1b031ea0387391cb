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
    Disconnect(Ending{});
    m_heartbeat.Stop();
}

void CNDKHandlerUDP::OnConnected()
{
    const std::uint64_t connection = CurrentConnection();
    {
        std::lock_guard<std::mutex> lock(m_lifecycleMutex);
        if (RealtimeProbe* probe = Probe())
            probe->Connecting();
        // Opened again before the close of the last connection has reached this handler: that
        // session ends here, as its close would end it, and the close finds nothing of its own.
        EndSessionLocked(Ending{});
    }
    // The ended sessions' dispatch threads finish the message they hold and end before the next
    // session's begins, so that only one ever runs. They take none of the transport's locks, so
    // they can be joined under them. No session is open meanwhile, so none is retired.
    JoinRetiredThreads();
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(m_lifecycleMutex);
        // Messages an ended session left queued would act on this one: an old alarm 3014 would
        // end it, an old reply set its id. They are dropped.
        m_queue.Clear();
        const std::uint64_t session = ++m_sessions;
        m_sessionConnection = connection;
        m_threadSession = session;
        m_session.store(session);
        m_queue.Start(m_dispatchOn == DispatchOn::Thread, 0.0);
        if (m_dispatchOn == DispatchOn::Caller)
            return;
        try {
            auto thread = std::make_unique<Poco::Thread>();
            thread->start(*this);
            m_thread = std::move(thread);
            if (RealtimeProbe* probe = Probe())
                probe->ThreadsStarting();
            m_sessionBeat = m_heartbeat.Start();
        } catch (...) {
            // Not connected after all, as before the open; the transport cleans up after it.
            failure = std::current_exception();
            m_session.store(0);
            m_queue.Stop();
            if (m_thread)
                m_retired.push_back(std::move(m_thread));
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
    Disconnect(Ending{});
}

void CNDKHandlerUDP::OnConnectionClosed(NDKClientDisconnectionUDP, std::uint64_t connection)
{
    Disconnect(Ending{kAny, connection});
}

std::uint64_t CNDKHandlerUDP::EndSessionLocked(const Ending& ending)
{
    const std::uint64_t session = m_session.load();
    if (session == 0 || (ending.session != kAny && ending.session != session) ||
        (ending.connection != kAny && ending.connection != m_sessionConnection))
        return 0;
    m_session.store(0);
    m_connectionId.store(0xFF);
    m_idChanged.notify_all();
    m_queue.Stop();
    if (m_thread)
        m_retired.push_back(std::move(m_thread));
    SetStart(false);
    m_acknowledged.store(0);
    const std::uint64_t beat = std::exchange(m_sessionBeat, 0);
    if (beat != 0)
        m_heartbeat.Cancel(beat);
    std::lock_guard<std::mutex> receive(m_receiveMutex);
    m_assembler.Reset();
    return beat;
}

void CNDKHandlerUDP::Disconnect(const Ending& ending)
{
    if (RealtimeProbe* probe = Probe())
        probe->Disconnecting();
    const bool onDispatch = t_dispatching == this;
    const bool onTimer = m_heartbeat.OnTimerThread();
    std::uint64_t beat = 0;
    {
        std::lock_guard<std::mutex> lock(m_lifecycleMutex);
        beat = EndSessionLocked(ending);
    }
    if (RealtimeProbe* probe = Probe())
        probe->Ended();
    // The dispatch thread and the heartbeat wait for nothing here: the thread opening the
    // transport may hold its mutex, which a heartbeat's send needs, and wait for them.
    if (!onDispatch && !onTimer) {
        JoinRetiredThreads();
        // A beat of the ended session still on its way out; a newer session's are not waited for.
        if (beat != 0)
            m_heartbeat.Stop(beat);
    }
    if (RealtimeProbe* probe = Probe())
        probe->Disconnected();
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
    // Written before this thread was started, and not again before it has been joined.
    const std::uint64_t session = m_threadSession;
    while (m_session.load() == session) {
        try {
            if (!m_queue.Pop(m_dispatched))
                continue;
            if (RealtimeProbe* probe = Probe())
                probe->Dispatching(m_dispatched.code);
            Dispatch(m_dispatched, session);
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
    const std::uint64_t session = m_session.load();
    while (m_dispatchOn == DispatchOn::Caller && session != 0 && m_session.load() == session &&
           m_queue.Pop(m_dispatched)) {
        Dispatch(m_dispatched, session);
        ++taken;
    }
    return taken;
}

void CNDKHandlerUDP::Dispatch(const _MESSAGE& message, std::uint64_t session)
{
    switch (message.code) {
    case kAcknowledge: {
        std::uint16_t acknowledged;
        std::memcpy(&acknowledged, message.data, sizeof acknowledged);
        // An acknowledgement of an ended session must not arm the watchdog again.
        std::lock_guard<std::mutex> lock(m_lifecycleMutex);
        if (m_session.load() != session)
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
            if (m_session.load() == session)
                m_connectionId.store(static_cast<std::uint8_t>(message.data[0]));
        }
        m_idChanged.notify_all();
        break;
    }
    case kOutputSample:
        // An ended session's record stays as it was.
        if (m_session.load() != session)
            break;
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
            Disconnect(Ending{session, kAny});
        break;
    }
    default:
        break;
    }
}

bool CNDKHandlerUDP::Send(std::uint16_t code, const void* payload, long length)
{
    return Send(code, payload, length, m_connectionId.load());
}

bool CNDKHandlerUDP::Send(std::uint16_t code, const void* payload, long length, std::uint8_t connectionId)
{
    return SplitPacket(code, static_cast<const char*>(payload), length, connectionId,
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectWaitMs);
    for (;;) {
        // Each with connection id 0, also when a reply is being stored as it goes.
        if (!Send(kConnectRT, &payload, 1, 0))
            return false;
        const auto resend =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectResendMs));
        // Woken when the dispatch thread has stored reply 6001's id, or by a disconnect (0xFF).
        std::unique_lock<std::mutex> lock(m_lifecycleMutex);
        if (m_idChanged.wait_until(lock, resend, [this] { return m_connectionId.load() != 0; }) ||
            std::chrono::steady_clock::now() >= deadline)
            break;
    }
    // A disconnect also ends the wait; that is no connection.
    return m_connectionId.load() != 0 && m_session.load() != 0;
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
