/*
 * Builds the fixed-size payloads the controller sends. Each starts as zeros and has its known
 * fields written at set offsets, so bytes without a field go out as zero and the size never
 * depends on the content.
 */
#include "records.hpp"

#include <algorithm>
#include <cstring>

#include "byte_order.hpp"

namespace arvenn::emulator::records {

void put_joints(std::uint8_t* at, const Joints& values) {
    for (int j = 0; j < 6; ++j) wire::put_f32(at + 4 * j, static_cast<float>(values[j]));
}

std::vector<std::uint8_t> version(const std::array<std::string, 9>& texts) {
    std::vector<std::uint8_t> r(kVersionSize, 0);
    for (std::size_t i = 0; i < texts.size(); ++i)  // each text keeps a terminating zero
        std::memcpy(r.data() + 32 * i, texts[i].data(), std::min<std::size_t>(texts[i].size(), 31));
    return r;
}

std::vector<std::uint8_t> modbus_list(const std::vector<std::pair<std::string, std::uint16_t>>& registers) {
    std::vector<std::uint8_t> r(kModbusListSize, 0);
    const std::size_t n = std::min(registers.size(), kModbusEntries);
    // The count written is the number of entries that fit: 120 registers give 100, and the rest
    // are left out.
    wire::put_u16(r.data(), static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        // Entry 1 starts at 2 + 34 = 36, and entry 99 ends at 3402, the full record.
        std::uint8_t* e = r.data() + 2 + kModbusEntrySize * i;
        const std::string& name = registers[i].first;
        // A name of 32 characters or more fills the field and has no terminating zero.
        std::memcpy(e, name.data(), std::min(name.size(), kModbusNameSize));
        wire::put_u16(e + kModbusNameSize, registers[i].second);
    }
    return r;
}

std::vector<std::uint8_t> realtime_record(const RobotView& robot) {
    std::vector<std::uint8_t> r(kRealtimeRecordSize, 0);
    // Each group takes 24 bytes, so the positions fill bytes 8 to 31.
    put_joints(r.data() + kRtPositionAt, robot.position);
    put_joints(r.data() + kRtVelocityAt, robot.velocity);
    put_joints(r.data() + kRtTargetAt, robot.target);
    r[kRtStateAt] = static_cast<std::uint8_t>(robot.state);
    wire::put_u16(r.data() + kRtControlModeAt, static_cast<std::uint16_t>(robot.control_mode));
    return r;
}

std::vector<std::uint8_t> alarm(std::uint32_t index) {
    std::vector<std::uint8_t> r(kAlarmSize, 0);
    wire::put_u32(r.data() + 2, index);
    return r;
}

}  // namespace arvenn::emulator::records
