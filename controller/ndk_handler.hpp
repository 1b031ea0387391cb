#pragma once

#include "controller/code_events.hpp"
#include "controller/command_probe.hpp"
#include "controller/command_records.hpp"
#include "controller/monitoring_record.hpp"
#include "controller/packet_assembler.hpp"
#include "controller/socket/ndk_client.hpp"
#include "controller/task_queue.hpp"

#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace ArvennLink {

// Enumerations of the controller, passed as numbers.
using SAFETY_MODE = int;        // 0 to 6
using SAFETY_MODE_EVENT = int;  // 0 to 3
using ROBOT_MODE = int;         // 0 manual, 1 automatic; 2 and 4 are accepted too

// The client end of the controller's TCP command and monitoring channel (port 12345).
//
// The transport's receive thread calls OnMessage, which cuts and joins packets, updates the
// state that commands wait for, sets the per-code events and queues each message; the dispatch
// thread (run) stores the queued messages in the monitoring records. Commands run on their
// callers' threads. Always created on the heap: it holds a 400-message queue.
class CNDKHandler : public CNDKClient, public Poco::Runnable {
public:
    // One queued message.
    struct _MESSAGE {
        std::uint16_t code;
        char data[4102];       // zero-filled beyond length
        std::int64_t length;
    };
    static constexpr std::size_t kMessageDataSize = sizeof(_MESSAGE::data);
    static constexpr int kQueueCapacity = 400;
    static constexpr std::size_t kReplyBufferSize = 7102;

    // Bounds of the waits that would otherwise last as long as the connection. A working
    // controller answers within milliseconds; expiry gives false.
    static constexpr long kHandshakeTimeoutMs = 5000;
    static constexpr long kVersionQueryTimeoutMs = 5000;
    static constexpr long kMoveStopTimeoutMs = 5000;
    static constexpr long kSafeStopResetTimeoutMs = 5000;
    static constexpr long kModbusWriteTimeoutMs = 5000;
    // The dispatch thread re-tests the connected flag at least this often.
    static constexpr double kDispatchWaitMs = 200.0;
    // A dispatch thread ends within a wait step of the stop; a join waits at most this long.
    static constexpr long kDispatchJoinMs = 5000;
    static constexpr const char* kDispatchThreadName = "pelorn-tcp-disp";

    CNDKHandler();
    ~CNDKHandler() override;
    CNDKHandler(const CNDKHandler&) = delete;
    CNDKHandler& operator=(const CNDKHandler&) = delete;

    void OnConnected() override;
    void OnMessage(CNDKMessage& message) override;
    void OnDisconnect(NDKClientDisconnection reason) override;
    void run() override;

    // Connection and handshake.
    bool IsConnected() const;
    // Connected and no disconnect under way: what commands and their waits go by.
    bool Linked() const { return IsConnected() && !m_disconnecting.load(); }
    void SetApplyEmul(bool emulator);
    void ResetRobotState();
    bool SendAuthData();
    bool GetSystemVersion(_SYSTEM_VERSION* out);

    // Control commands.
    bool SendSafetyMode(SAFETY_MODE mode, SAFETY_MODE_EVENT event);
    bool SetRobotMode(ROBOT_MODE mode);
    bool SendResetSafeOffCommand();
    bool SendSafeConfigCommand(unsigned short code, unsigned char* payload, int len);
    bool SendConfigPayloadCommand(_CONFIG_PAYLOAD_EX* record);
    bool SendToolSelectCommad(_SYMBOL_PARAM* record);
    bool SendMoveStopCommand(unsigned char type);
    bool SendResetSafeStopCommand(unsigned char type);
    bool SendReleaseProtectiveStopCommand(unsigned char type);
    bool SetRobotSystem(unsigned char system);
    bool SendTransferControlCommand(unsigned char code);
    bool SendGpioOutputCommand(_GPIO_SETOUTPUT* record);
    bool SendGpioAnalogTypeCommand(_GPIO_SETANALOGTYPE* record);
    bool SendModbusOutputCommad(_MODBUS_REGISTER* record);
    bool SendServoOffCommand(_SERVO_OFF* record);

    // Writes the sentence of (code, payload) and a zero byte into out (8192 bytes). False, with
    // nothing usable in out, when the payload does not fit.
    bool MakeSentence(unsigned short code, unsigned char* payload, int len, char* out);
    bool CheckSafeCommandResponse(unsigned short code);
    bool CheckManualMode();
    void UpdateRobotModeFromSafety(SAFETY_MODE mode);
    int GetRobotMode() const;

    // The monitoring records; each read takes the record's mutex.
    const CMonitoringData& GetMonitoringData() const { return m_monitoring; }
    const CMonitoringDataEx& GetMonitoringDataEx() const { return m_monitoringEx; }
    const CMonitoringCtrlIO& GetMonitoringCtrlIO() const { return m_ctrlIO; }
    const CMonitoringCtrlIOEx& GetMonitoringCtrlIOEx() const { return m_ctrlIOEx; }
    const CMonitoringModbus& GetMonitoringModbus() const { return m_modbus; }

    // Whether the controller has reported the joint positions (record 101) or the robot state
    // (102) since the connection opened; until then they read as the reset values, which say
    // nothing of the robot. A disconnect clears both before it clears the records.
    bool PositionReported() const { return m_positionReported.load(std::memory_order_acquire); }
    bool RobotStateReported() const { return m_robotStateReported.load(std::memory_order_acquire); }

    // State.
    int GetRobotState() const { return m_robotState.load(); }
    int GetSafetyMode() const;
    int GetSafetyModeEvent() const;
    int GetRobotSystem() const { return m_robotSystem.load(); }
    int GetReply107State() const { return m_state107.load(); }
    int GetSafeOffWaitCount() const { return m_safeOffWait.load(); }
    int GetModbusResult() const { return m_modbusResult.load(); }
    bool GetSafetyStop() const { return m_safetyStop.load() != 0; }
    bool GetApplyEmul() const { return m_emulator.load(); }
    std::uint8_t GetConnectionId() const;
    std::int64_t GetProtocolVersion() const { return m_protocolVersion.load(); }
    std::string GetCurrentToolName() const;
    // Copies the reply buffer (kReplyBufferSize bytes).
    void CopyReplyBuffer(unsigned char* out) const;

    // Receive-side counters: messages the full queue refused, packets of codes without a
    // per-code entry, packets the framing dropped.
    std::uint64_t GetDroppedMessages() const { return m_queue.Dropped(); }
    std::uint64_t GetUnknownCodePackets() const { return m_unknownCodePackets.load(); }
    std::uint64_t GetDroppedPackets() const { return m_droppedPackets.load(); }
    // The receive state as it stands: bytes buffered, memory of unfinished messages, what the
    // framing dropped by kind, messages waiting for the dispatch.
    int GetReceiveFill() const;
    std::size_t GetUnfinishedBytes() const;
    CPacketAssembler::Counters GetFramingCounters() const;
    int GetQueuedMessages() const { return m_queue.Count(); }

    // For single-threaded tests and fuzzing: connects as OnConnected does, but no dispatch
    // thread is started; DispatchQueued then dispatches every waiting message on the calling
    // thread and returns how many. DispatchQueued does nothing while a dispatch thread runs.
    void ConnectWithoutDispatchThread();
    std::size_t DispatchQueued();

    // Framing (the joining state lives in the assembler).
    bool SplitPacket(unsigned short code, char* data, long length);
    bool GetPacket();
    bool MergePacket(_PACKET_HEADER* header);
    void CleanPacket(_PACKET_HEADER* header);

protected:
    CCodeEvents& Events() { return m_events; }
    // For tests that make the dispatch thread's start fail.
    Poco::Thread& DispatchThread() { return m_dispatchThread; }
    // Test seam: see CommandProbe. Null (the default) turns it off.
    void SetCommandProbe(CommandProbe* probe) { m_commandProbe.store(probe); }

private:
    // Connected flag (low byte) and connection id (high byte), changed together.
    static constexpr std::uint16_t Link(std::uint8_t connected, std::uint8_t id)
    {
        return static_cast<std::uint16_t>(connected | (id << 8));
    }
    void SetConnectionId(std::uint8_t id);
    // Both with m_lifecycleMutex held.
    void Connect(bool startDispatchThread);
    bool JoinDispatchThread(long boundMs);
    // Mode (high word) and event (low word) of the stored safety mode, changed together.
    void StoreSafetyMode(int mode, int event);

    // Waits on the event of code in 10 ms steps while waiting() holds, at most boundMs. True
    // when waiting() ended on a connected handler; false on expiry or a disconnect.
    template <class Pred>
    bool WaitWhile(unsigned code, long boundMs, Pred waiting);
    bool SendSentence(unsigned short code, unsigned char* payload, int len);
    bool SendPlain(unsigned short code, const void* payload, long len);
    void HandlePacket(const _PACKET_HEADER& header);
    void UpdateReceiveState(unsigned code, const char* data, std::int64_t length);
    void Dispatch(const _MESSAGE& message);
    void ResetStateAfterDisconnect();
    void ResetReplyBuffer();

    Poco::Thread m_dispatchThread;
    CTaskQueue<_MESSAGE, kQueueCapacity> m_queue;
    CCodeEvents m_events;

    CMonitoringData m_monitoring;
    CMonitoringCtrlIO m_ctrlIO;
    CMonitoringDataEx m_monitoringEx;
    CMonitoringCtrlIOEx m_ctrlIOEx;
    CMonitoringModbus m_modbus;

    // OnMessage and the disconnect's reset of the receive state exclude each other.
    mutable std::mutex m_receiveMutex;
    CPacketAssembler m_assembler;
    // Serialises OnConnected and OnDisconnect between the threads that may open or close the
    // connection. Never held by the dispatch thread, and nothing that holds it sends.
    std::mutex m_lifecycleMutex;
    // The dispatch thread was started and has not been joined yet (m_lifecycleMutex).
    bool m_dispatchUnjoined = false;

    std::atomic<std::uint16_t> m_link{0};
    std::atomic<bool> m_disconnecting{false};
    std::atomic<bool> m_receiving{false};  // guarded by m_receiveMutex for OnMessage
    std::atomic<std::uint8_t> m_replyPending{0};
    mutable std::mutex m_replyMutex;
    unsigned char m_reply[kReplyBufferSize];
    std::atomic<std::int32_t> m_robotState{15};
    std::atomic<bool> m_positionReported{false};
    std::atomic<bool> m_robotStateReported{false};
    std::atomic<std::uint64_t> m_safety;
    std::atomic<std::int32_t> m_robotMode{0};
    std::atomic<std::int32_t> m_robotSystem{0};
    std::atomic<std::int32_t> m_state107{19};
    std::atomic<std::uint8_t> m_safeOffWait{0};
    std::atomic<std::uint8_t> m_modbusResult{0};
    std::atomic<std::uint8_t> m_safetyStop{0};
    std::atomic<bool> m_emulator{false};
    std::atomic<std::int64_t> m_protocolVersion{0};
    mutable std::mutex m_toolMutex;
    std::string m_toolName;

    std::atomic<std::uint64_t> m_unknownCodePackets{0};
    std::atomic<std::uint64_t> m_droppedPackets{0};

    _MESSAGE m_dispatchMessage;  // owned by the dispatch thread
    std::atomic<CommandProbe*> m_commandProbe{nullptr};
};

template <class Pred>
bool CNDKHandler::WaitWhile(unsigned code, long boundMs, Pred waiting)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (waiting()) {
        if (!Linked() || std::chrono::steady_clock::now() >= deadline)
            return false;
        m_events.Wait(code, 10);
    }
    return Linked();
}

} // namespace ArvennLink
