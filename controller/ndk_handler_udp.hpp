#pragma once

#include "controller/code_events.hpp"
#include "controller/heartbeat_timer.hpp"
#include "controller/latest_record.hpp"
#include "controller/packet_assembler.hpp"
#include "controller/realtime_probe.hpp"
#include "controller/realtime_records.hpp"
#include "controller/socket/ndk_client_udp.hpp"
#include "controller/task_queue.hpp"

#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ArvennLink {

// The client end of the controller's real-time channel (UDP, port 12347): frames the real-time
// commands, keeps the connection id the controller assigns, follows the start and stop
// acknowledgements, keeps the latest real-time output record and sends a heartbeat every second.
// It holds tens of thousands of table entries and 401 queue slots: create it on the heap only.
class CNDKHandlerUDP : public CNDKClientUDP, public Poco::Runnable {
public:
    // A message between the receive thread and the dispatch thread.
    struct _MESSAGE {
        std::uint16_t code;
        char data[4102];
        std::int64_t length;
    };
    static_assert(sizeof(_MESSAGE) == 4112);

    // How long the connect command waits for the controller's connection id, by the clock, and
    // how often within that wait it sends the connect again while no id has come: a connect or
    // its reply lost on the way costs one interval, not the connection. The controller answers a
    // repeated connect with the same id and keeps the session.
    static constexpr long kConnectWaitMs = 1000;
    static constexpr long kConnectResendMs = 200;
    static constexpr long kHeartbeatMs = 1000;

    // Where queued messages are acted on: on the handler's dispatch thread (the system's way), or,
    // for tests and fuzzing, on whichever thread calls DispatchQueued (then neither the dispatch
    // thread nor the heartbeat is ever started).
    enum class DispatchOn { Thread, Caller };

    explicit CNDKHandlerUDP(DispatchOn dispatch = DispatchOn::Thread);
    ~CNDKHandlerUDP() override;
    CNDKHandlerUDP(const CNDKHandlerUDP&) = delete;
    CNDKHandlerUDP& operator=(const CNDKHandlerUDP&) = delete;

    void OnConnected() override;
    void OnMessage(CNDKMessage& message) override;
    // Ends the session that is open, whichever it is.
    void OnDisconnect(NDKClientDisconnectionUDP reason) override;
    void run() override;

    bool SendConnectRTCommand();
    bool SendDisconnectRTCommand();
    bool SendSetRTControlInputCommand(_REALTIME_MONITORING_INPUT_CONFIG* config);
    bool SendSetRTControlOutputCommand(_REALTIME_MONITORING_OUTPUT_CONFIG* config);
    // The start arms the transport's silence watchdog as it is sent, so that a start or an
    // acknowledgement lost on the way never leaves a dead link unnoticed; the stop disarms it.
    bool SendStartRTControlCommand();
    bool SendStopRTControlCommand();
    // While a start was sent and not yet acknowledged: sends it again (the controller answers a
    // repeated start as the first) and returns the send result. Otherwise false, nothing sent.
    bool ResendStartRTControlCommand();
    // The controller acknowledged the last start (201 carrying 6601) or has sent an output
    // record since; false before any start, after a stop and after a disconnect.
    bool IsRTStartAcknowledged() const { return m_acknowledged.load() != 0; }
    bool SendMoveServoJRTCommand(_MOVE_SERVOJ* command);
    bool SendMoveSpeedJRTCommand(_MOVE_SPEEDJ* command);
    bool SendHeartBeatCommand();
    // The heartbeat timer's beat: SendHeartBeatCommand, its result dropped.
    void onTimer();

    // The latest output record, in a copy that this handler keeps for the one thread that reads
    // it: the pointer stays valid, and the record unchanged, until that thread's next call. Takes
    // no lock and never waits for the dispatch thread.
    _RT_OUTPUT_SAMPLE* SendReadDataRTCommand();

    // A copy of the latest alarm record.
    _RT_ALARM GetAlarmRecord() const;

    // True from the connection's opening until the handler disconnects, whether by a close, the
    // transport's silence watchdog, a failed send or alarm 3014. Once false, commands are no
    // longer delivered and the output record no longer changes.
    bool IsRTConnected() const { return m_session.load() != 0; }
    std::uint8_t GetConnectionId() const { return m_connectionId.load(); }
    bool IsRTStarted() const { return m_started.load() != 0; }

    // The receive side's framing state: bytes buffered between packets (0 between datagrams),
    // what the framing has dropped so far, and the datagrams whose last bytes did not make a whole
    // packet (dropped).
    struct ReceiveState {
        int fill = 0;
        CPacketAssembler::Counters counters;
        std::uint64_t partial_datagrams = 0;
    };
    ReceiveState GetReceiveState() const;

    // DispatchOn::Caller only: acts on every message queued, on the calling thread, while the
    // handler is connected. How many it took.
    int DispatchQueued();

    // Test seam: see RealtimeProbe. Null (the default) turns it off.
    void SetRealtimeProbe(RealtimeProbe* probe) { m_probe.store(probe); }

protected:
    // Ends the session of that connection only: a close that comes late, after the handle has
    // been opened again, leaves the newer session alone.
    void OnConnectionClosed(NDKClientDisconnectionUDP reason, std::uint64_t connection) override;

private:
    static constexpr std::uint16_t kAcknowledge = 201;
    static constexpr std::uint16_t kConnectReply = 6001;
    static constexpr std::uint16_t kOutputSample = 6011;
    static constexpr std::uint16_t kAlarm = 6205;
    static constexpr std::uint32_t kDisconnectingAlarm = 3014;

    // Which session a disconnect is meant for: a session by its token, the session of a
    // transport connection, or (kAny in both) whichever is open.
    static constexpr std::uint64_t kAny = ~std::uint64_t{0};
    struct Ending {
        std::uint64_t session = kAny;
        std::uint64_t connection = kAny;
    };

    bool Send(std::uint16_t code, const void* payload, long length);
    bool Send(std::uint16_t code, const void* payload, long length, std::uint8_t connectionId);
    void Disconnect(const Ending& ending);
    // With m_lifecycleMutex held: ends the session when it is the one meant and retires its
    // dispatch thread, which then ends by itself; its heartbeat is disarmed and its reassembly
    // cleared in the same step, so that none of it can fall on a session opened after. The ended
    // session's heartbeat arming; 0 when nothing was ended or it had no heartbeat.
    std::uint64_t EndSessionLocked(const Ending& ending);
    // Joins retired dispatch threads. Never on a dispatch thread, never with m_lifecycleMutex.
    void JoinRetiredThreads();
    // Acts on a message for that session: nothing once it is no longer the open one.
    void Dispatch(const _MESSAGE& message, std::uint64_t session);
    RealtimeProbe* Probe() const { return m_probe.load(std::memory_order_acquire); }

    const DispatchOn m_dispatchOn;
    // The running session's dispatch thread; a Poco::Thread is started once and joined once.
    std::unique_ptr<Poco::Thread> m_thread;
    // Dispatch threads of ended sessions, joined by the next disconnect that runs on another
    // thread, the next opening or the destructor.
    std::vector<std::unique_ptr<Poco::Thread>> m_retired;
    CTaskQueue<_MESSAGE, 400> m_queue;
    mutable Poco::Mutex m_alarmMutex;
    // The receive buffer, the current packet and the per-code tables; m_receiveMutex keeps
    // OnMessage and the disconnect's clearing apart.
    mutable std::mutex m_receiveMutex;
    CPacketAssembler m_assembler;
    std::uint64_t m_partialDatagrams = 0;
    std::atomic<std::uint8_t> m_connectionId{0};
    // The open session's token (one more at every OnConnected), 0 while none is open: the
    // connected flag. A dispatch loop runs while its own session is the open one.
    std::atomic<std::uint64_t> m_session{0};
    std::atomic<std::uint8_t> m_started{0};
    std::atomic<std::uint8_t> m_acknowledged{0};
    CCodeEvents m_events;
    // Written by the dispatch thread, read by the streaming thread: neither waits for the other.
    CLatestRecord<_RT_OUTPUT_SAMPLE> m_sample;
    _RT_ALARM m_alarm{};

    // Held briefly, never across a join or a send: the connected flag's changes, the connection
    // id and the start acknowledgements, so that nothing of an ended session changes them after
    // its disconnect. m_idChanged wakes the connect command's wait.
    std::mutex m_lifecycleMutex;
    std::condition_variable m_idChanged;
    // Under m_lifecycleMutex: the last token given, the transport connection and the heartbeat
    // arming of the open session, and the session of the dispatch thread being started.
    std::uint64_t m_sessions = 0;
    std::uint64_t m_sessionConnection = 0;
    std::uint64_t m_sessionBeat = 0;
    std::uint64_t m_threadSession = 0;
    // Serialises the joins of retired dispatch threads.
    std::mutex m_joinMutex;
    // Start and stop: the refusal, the send and the started flag as one step.
    std::mutex m_startStopMutex;
    // The dispatch thread's message being handled.
    _MESSAGE m_dispatched{};
    std::atomic<RealtimeProbe*> m_probe{nullptr};
    // Last, so that it goes first: its thread calls into this object.
    CHeartbeatTimer m_heartbeat;
};

} // namespace ArvennLink
