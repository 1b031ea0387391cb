#pragma once

// The records this controller sends, at the byte offsets that clients read.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arvenn/emulator/controller.hpp"

namespace arvenn::emulator::records {

// Command channel.
inline constexpr std::uint16_t kMonitoring = 101;        // 517 bytes, every 10 ms
inline constexpr std::uint16_t kRobotState = 102;        // 1 byte
inline constexpr std::uint16_t kControlBoxIo = 103;      // 63 bytes
inline constexpr std::uint16_t kModbusList = 104;        // 3402 bytes
inline constexpr std::uint16_t kMonitoringEx = 112;      // 1143 bytes
inline constexpr std::uint16_t kControlBoxIoEx = 113;    // 93 bytes
inline constexpr std::uint16_t kVersion = 209;           // 288 bytes
inline constexpr std::size_t kMonitoringSize = 517, kControlBoxIoSize = 63, kModbusListSize = 3402,
                             kMonitoringExSize = 1143, kControlBoxIoExSize = 93, kVersionSize = 288;

// Offsets in the monitoring record (101).
inline constexpr std::size_t kPositionAt = 2, kVelocityAt = 50, kToolInputAt = 431,
                             kToolOutputAt = 437, kToolChannels = 6;
// Offsets in the control-box I/O record (103); the analog outputs sit in its last 8 bytes.
inline constexpr std::size_t kDigitalInputAt = 0, kAnalogInputAt = 16, kDigitalOutputAt = 39,
                             kAnalogOutputAt = 55, kDigitalChannels = 16, kAnalogInputs = 5,
                             kAnalogOutputs = 2;
// Offset in the extended monitoring record (112).
inline constexpr std::size_t kToolAnalogInputAt = 1087, kToolAnalogInputs = 5;
// Modbus list (104): uint16 count, then 100 entries of a 32-byte name and a uint16 value.
inline constexpr std::size_t kModbusEntries = 100, kModbusEntrySize = 34, kModbusNameSize = 32;

// Real-time channel.
inline constexpr std::uint16_t kRealtimeRecord = 6011;  // 1338 bytes
inline constexpr std::uint16_t kAlarm = 6205;           // 774 bytes
inline constexpr std::size_t kRealtimeRecordSize = 1338, kAlarmSize = 774;
inline constexpr std::size_t kRtPositionAt = 8, kRtVelocityAt = 56, kRtTargetAt = 344,
                             kRtStateAt = 1079, kRtControlModeAt = 1080;

void put_joints(std::uint8_t* at, const Joints& values);  // six float32

std::vector<std::uint8_t> version(const std::array<std::string, 9>& texts);
std::vector<std::uint8_t> modbus_list(const std::vector<std::pair<std::string, std::uint16_t>>& registers);
std::vector<std::uint8_t> realtime_record(const RobotView& robot);
std::vector<std::uint8_t> alarm(std::uint32_t index);

}  // namespace arvenn::emulator::records
