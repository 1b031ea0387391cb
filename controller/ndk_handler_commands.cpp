/*
 * Turns control requests into packets and judges from the controller's answers whether they took
 * effect. Safety and configuration commands go out as a sentence and are settled by the event of
 * their own code against that of code 245. Move stop, safe stop reset and Modbus writes instead
 * wait for a stored value to change, while the rest report little more than the send. The waits
 * block the caller and depend on the receive thread to set events, so they must not run on that
 * thread.
 */
#include "controller/ndk_handler.hpp"
#include "controller/sentence.hpp"

#include <cstring>
#include <iostream>

namespace ArvennLink {

namespace {

constexpr unsigned kSafetyStopCode = 245;
// Each attempt waits up to two 10 ms steps, so an unanswered command takes about 6 s (301 x 20
// ms).
constexpr int kSafeResponseAttempts = 301;
constexpr int kSafeOffWaitSteps = 302;
constexpr long kStepMs = 10;

} // namespace

bool CNDKHandler::MakeSentence(unsigned short code, unsigned char* payload, int len, char* out)
{
    return BuildSentence(code, payload, len, out, kSentenceBufferSize) >= 0;
}

// Expects the caller to have reset both events before sending. An answer under the command's own
// code still fails if the receive path has raised the stop flag meanwhile, which code 303 can do
// without setting event 245.
bool CNDKHandler::CheckSafeCommandResponse(unsigned short code)
{
    m_safetyStop.store(0);
    for (int attempt = 1; attempt <= kSafeResponseAttempts; ++attempt) {
        if (m_events.Wait(code, kStepMs))
            return m_safetyStop.load() == 0;
        if (m_events.Wait(kSafetyStopCode, kStepMs)) {
            m_safetyStop.store(1);
            return false;
        }
        // Silence through the last attempt counts as acceptance unless a stop was flagged.
        if (attempt == kSafeResponseAttempts)
            return m_safetyStop.load() == 0;
        if (m_safetyStop.load() != 0)
            return false;
        // The answer can no longer come: the command is not known to have been taken.
        if (!Linked())
            return false;
    }
    return m_safetyStop.load() == 0;
}

bool CNDKHandler::SendSentence(unsigned short code, unsigned char* payload, int len)
{
    if (!Linked())
        return false;
    char sentence[kSentenceBufferSize];
    const long length = BuildSentence(code, payload, len, sentence, sizeof sentence);
    if (length < 0)
        return false;
    // Reset before the send: a leftover event would pass for this command's answer, and a reset
    // afterwards could erase a quick reply.
    m_events.Reset(code);
    m_events.Reset(kSafetyStopCode);
    if (!SendPlain(code, sentence, length))
        return false;
    return CheckSafeCommandResponse(code);
}

bool CNDKHandler::SendSafetyMode(SAFETY_MODE mode, SAFETY_MODE_EVENT event)
{
    // Only event 0 can be skipped as already in force; events 1 and 2 are sent even when the mode
    // is unchanged.
    if (event == 0 && mode == GetSafetyMode())
        return true;
    unsigned char payload[2] = {static_cast<unsigned char>(mode), static_cast<unsigned char>(event)};
    if (!SendSentence(1714, payload, 2))
        return false;
    StoreSafetyMode(mode, event);
    UpdateRobotModeFromSafety(mode);
    return true;
}

bool CNDKHandler::SetRobotMode(ROBOT_MODE mode)
{
    // A stored event 1 is followed by event 2 for the same mode before the change. From stored (1,
    // 1), a request for mode 0 sends (1, 2), then (0, 0).
    if (GetSafetyModeEvent() == 1)
        SendSafetyMode(GetSafetyMode(), 2);
    bool result = false;
    switch (mode) {
    case 0:
        result = SendSafetyMode(0, 0);
        break;
    case 1:
        // Sends nothing when mode 1 is already stored; the result comes from the event 1 sentence
        // alone.
        SendSafetyMode(1, 0);
        result = SendSafetyMode(1, 1);
        break;
    case 2:
    case 4:
        result = SendSafetyMode(4, 0);
        break;
    default:
        break;
    }
    m_robotMode.store(mode);
    StoreSafetyMode(mode, GetSafetyModeEvent());
    return result;
}

void CNDKHandler::UpdateRobotModeFromSafety(SAFETY_MODE mode) { m_robotMode.store(mode); }

int CNDKHandler::GetRobotMode() const { return m_robotMode.load(); }

bool CNDKHandler::CheckManualMode()
{
    if (m_robotMode.load() == 0)
        return true;
    std::cout << "this command can only be manual mode. please change to manual mode as robot mode"
              << std::endl;
    return false;
}

bool CNDKHandler::SendSafeConfigCommand(unsigned short code, unsigned char* payload, int len)
{
    if (!CheckManualMode())
        return false;
    return SendSentence(code, payload, len);
}

bool CNDKHandler::SendConfigPayloadCommand(_CONFIG_PAYLOAD_EX* record)
{
    return SendSafeConfigCommand(1740, reinterpret_cast<unsigned char*>(record),
                                 static_cast<int>(sizeof *record));
}

bool CNDKHandler::SendToolSelectCommad(_SYMBOL_PARAM* record)
{
    if (!CheckManualMode())
        return false;
    if (!SendSafeConfigCommand(1720, reinterpret_cast<unsigned char*>(record),
                               static_cast<int>(sizeof *record)))
        return false;
    std::lock_guard<std::mutex> lock(m_toolMutex);
    // The length is bounded because a name filling the whole field has no terminating zero. The
    // dispatch thread writes the same string on code 108, hence the lock.
    m_toolName.assign(record->name, strnlen(record->name, sizeof record->name));
    return true;
}

bool CNDKHandler::SendResetSafeOffCommand()
{
    if (!Linked())
        return false;
    unsigned char payload[1] = {1};
    char sentence[kSentenceBufferSize];
    const long length = BuildSentence(1713, payload, 1, sentence, sizeof sentence);
    if (length < 0)
        return false;
    // Waits about 3 s at most for the count to run down, then sends regardless. For example, robot
    // state changing to 1 sets it to 2, a change to 3 leaves 1, and reply 107 changing to 2 leaves
    // 0.
    for (int step = 0; step < kSafeOffWaitSteps; ++step) {
        const int state107 = m_state107.load();
        if (m_safeOffWait.load() == 0 || state107 == 0 || state107 == 19 || !Linked())
            break;
        m_events.Wait(107, kStepMs);
    }
    m_events.Reset(1713);
    m_events.Reset(kSafetyStopCode);
    if (!SendPlain(1713, sentence, length))
        return false;
    return CheckSafeCommandResponse(1713);
}

bool CNDKHandler::SendMoveStopCommand(unsigned char type)
{
    const int state = m_robotState.load();
    if (state == 3 || state == 5 || state == 6 || state == 9 || state == 10)
        return false;
    if (!Linked())
        return false;
    // 2 marks the stop as pending until a 102 report replaces it. Stored after the send, it could
    // overwrite that report and leave the wait to expire.
    m_robotState.store(2);
    m_events.Reset(1201);
    m_events.Reset(kSafetyStopCode);
    m_events.Reset(102);
    if (!SendPlain(1201, &type, 1))
        return false;
    // A disconnect ends the wait too (robot state 15); the stop is then not confirmed.
    return WaitWhile(102, kMoveStopTimeoutMs, [this] { return m_robotState.load() == 2; });
}

bool CNDKHandler::SendResetSafeStopCommand(unsigned char type)
{
    if (!Linked())
        return false;
    m_events.Reset(102);
    if (!SendPlain(1111, &type, 1))
        return false;
    // In any state other than 5 this ends at once, so true then means only that the packet was
    // sent.
    return WaitWhile(102, kSafeStopResetTimeoutMs, [this] { return m_robotState.load() == 5; });
}

bool CNDKHandler::SendReleaseProtectiveStopCommand(unsigned char type)
{
    return SendPlain(1111, &type, 1);
}

bool CNDKHandler::SetRobotSystem(unsigned char system)
{
    if (m_robotSystem.load() == system)
        return true;
    if (!Linked())
        return false;
    m_events.Reset(77);
    if (!SendPlain(1132, &system, 1))
        return false;
    // One short wait whose outcome is ignored; the stored system changes when the dispatch thread
    // handles the reply.
    m_events.Wait(77, kStepMs);
    return true;
}

bool CNDKHandler::SendTransferControlCommand(unsigned char code)
{
    return SendPlain(1812, &code, 1);
}

// An output that nothing could carry was not set: without a connection the transport sends
// nothing, and that is no success.
bool CNDKHandler::SendGpioOutputCommand(_GPIO_SETOUTPUT* record)
{
    if (!Linked())
        return false;
    return SendPlain(1603, record, static_cast<long>(sizeof *record));
}

bool CNDKHandler::SendGpioAnalogTypeCommand(_GPIO_SETANALOGTYPE* record)
{
    if (!Linked())
        return false;
    return SendPlain(1604, record, static_cast<long>(sizeof *record));
}

bool CNDKHandler::SendServoOffCommand(_SERVO_OFF* record)
{
    return SendPlain(1163, record, static_cast<long>(sizeof *record));
}

bool CNDKHandler::SendModbusOutputCommad(_MODBUS_REGISTER* record)
{
    if (!Linked())
        return false;
    // 2 means no result yet. The receive thread sets event 244 after queueing the reply, but the
    // dispatch thread stores the result, so the wait tests the value rather than trusting the
    // event.
    m_modbusResult.store(2);
    m_events.Reset(244);
    if (!SendPlain(1608, record, static_cast<long>(sizeof *record)))
        return false;
    if (!WaitWhile(244, kModbusWriteTimeoutMs, [this] { return m_modbusResult.load() == 2; }))
        return false;
    return m_modbusResult.load() == 1;
}

} // namespace ArvennLink
