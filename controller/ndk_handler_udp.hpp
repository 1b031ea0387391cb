#pragma once

#include "controller/code_events.hpp"
#include "controller/packet_assembler.hpp"
#include "controller/realtime_records.hpp"
#include "controller/socket/ndk_client_udp.hpp"
#include "controller/task_queue.hpp"

#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timer.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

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

    // How long the connect command waits for the controller's connection id.
    static constexpr long kConnectWaitMs = 1000;
    static constexpr long kWaitStepMs = 10;

    CNDKHandlerUDP();
    ~CNDKHandlerUDP() override;
    CNDKHandlerUDP(const CNDKHandlerUDP&) = delete;
    CNDKHandlerUDP& operator=(const CNDKHandlerUDP&) = delete;

    void OnConnected() override;
    void OnMessage(CNDKMessage& message) override;
    void OnDisconnect(NDKClientDisconnectionUDP reason) override;
    void run() override;

    bool SendConnectRTCommand();
    bool SendDisconnectRTCommand();
    bool SendSetRTControlInputCommand(_REALTIME_MONITORING_INPUT_CONFIG* config);
    bool SendSetRTControlOutputCommand(_REALTIME_MONITORING_OUTPUT_CONFIG* config);
    bool SendStartRTControlCommand();
    bool SendStopRTControlCommand();
    bool SendMoveServoJRTCommand(_MOVE_SERVOJ* command);
    bool SendMoveSpeedJRTCommand(_MOVE_SPEEDJ* command);
    bool SendHeartBeatCommand();
    void onTimer(Poco::Timer& timer);

    // The latest output record, copied as one piece into a snapshot that this handler owns; the
    // pointer stays valid, and the snapshot unchanged, until the next call on this handler.
    _RT_OUTPUT_SAMPLE* SendReadDataRTCommand();

    // A copy of the latest alarm record.
    _RT_ALARM GetAlarmRecord() const;

    // True from the connection's opening until the handler disconnects, whether by a close, the
    // transport's silence watchdog, a failed send or alarm 3014. Once false, commands are no
    // longer delivered and the output record no longer changes.
    bool IsRTConnected() const { return m_connected.load() != 0; }
    std::uint8_t GetConnectionId() const { return m_connectionId.load(); }
    bool IsRTStarted() const { return m_started.load() != 0; }

private:
    static constexpr std::uint16_t kAcknowledge = 201;
    static constexpr std::uint16_t kConnectReply = 6001;
    static constexpr std::uint16_t kOutputSample = 6011;
    static constexpr std::uint16_t kAlarm = 6205;
    static constexpr std::uint32_t kDisconnectingAlarm = 3014;

    bool Send(std::uint16_t code, const void* payload, long length);
    void Disconnect();
    void Dispatch(const _MESSAGE& message);
    bool OnTimerThread() const { return m_timerThread.load() == std::this_thread::get_id(); }

    Poco::Thread m_thread;
    CTaskQueue<_MESSAGE, 400> m_queue;
    mutable Poco::Mutex m_recordMutex;
    mutable Poco::Mutex m_alarmMutex;
    // The receive buffer, the current packet and the per-code tables; m_receiveMutex keeps
    // OnMessage and the disconnect's clearing apart.
    std::mutex m_receiveMutex;
    CPacketAssembler m_assembler;
    std::atomic<std::uint8_t> m_connectionId{0};
    std::atomic<std::uint8_t> m_connected{0};
    std::atomic<std::uint8_t> m_started{0};
    CCodeEvents m_events;
    _RT_OUTPUT_SAMPLE m_sample{};
    _RT_OUTPUT_SAMPLE m_snapshot{};
    _RT_ALARM m_alarm{};
    // The heartbeat's own threads: the shared default pool holds only a few timers per process.
    // More than one, as a stopped timer's thread may not be back in the pool when it restarts.
    Poco::ThreadPool m_timerPool{1, 4};
    Poco::Timer m_timer;

    // Serialises opening and disconnecting, so that a reopening waits for a disconnect that
    // another thread is still running.
    std::mutex m_lifecycleMutex;
    // The thread that runs the heartbeat callback while it runs; a disconnect there must not wait
    // for the timer to stop.
    std::atomic<std::thread::id> m_timerThread{};
    // The dispatch thread's message being handled.
    _MESSAGE m_dispatched{};
};

} // namespace ArvennLink
