/*
 * Reads the controller's state and joints and serves its inputs and outputs by name. Joint values
 * arrive in degrees, are mapped to the robot's joint order and kept in radians in current_state,
 * which the streaming thread also writes; both sides therefore use relaxed atomic access to the
 * single values. An I/O call parses its name with get_address, checks the channel with in_range,
 * then picks the link function by kind. Without handles, or for a kind that does not fit the call,
 * the I/O methods return an empty optional or false.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "arvenn/arvenn_driver.hpp"
#include "controller/flat_interface.hpp"
#include "arvenn/joint_mapping.hpp"
#include "arvenn/resumed_sleep.hpp"

namespace ostrel::drivers {

namespace {

// The values index both prefixes and channels, so the order of all three must stay the same.
enum Kind : int { CDI = 0, CDO, CAI, CAO, FDI, FDO, FAI, FAO, MOD };

constexpr const char* prefixes[] = {"CDI", "CDO", "CAI", "CAO", "FDI", "FDO", "FAI", "FAO", "MOD"};

// Channels of each kind as the controller's records lay them out: 16 control-box digital inputs
// and outputs; between them, 5 whole analog inputs (bytes 16 to 35, the outputs start at 39);
// 6 tool digital inputs and outputs; the tool analog inputs from byte 1087 to the end of the
// 1,143-byte extended record, 14. No record bounds the analog outputs: their channel is a byte on
// the wire. A name beyond its kind is refused here rather than narrowed into that byte, where it
// would reach another channel.
constexpr int channels[] = {16, 16, 5, 256, 6, 6, 14, 0, 0};

// Modbus registers go by symbol, so their index is not checked. For the rest the index is
// zero-based: CDI16 gives 15 and passes, CDI17 gives 16 and is refused, CDI0 gives -1 and is
// refused. With a count of 0, no FAO name passes.
bool in_range(const ArvennDriver::Address& address) {
    return address.kind == MOD || (address.index >= 0 && address.index < channels[address.kind]);
}

// Relaxed order keeps each value whole but does not tie the joints together: a copy may mix values
// from two neighbouring cycles.
double load(const double& value) { return std::atomic_ref<const double>(value).load(std::memory_order_relaxed); }

}  // namespace

ControllerStatus ArvennDriver::get_controller_status() {
    if (!handles || !connected.load()) {
        return ControllerStatus::Disconnected;
    }
    switch (_get_robot_state(handles->tcp)) {
    // The same two states in which enable skips switching the servos on.
    case 1:
    case 2:
        return ControllerStatus::ReadyToMove;
    case 0:
    case 3:
    case 10:
    case 15:
        return ControllerStatus::EnableRequired;
    case 4:
    case 5:
    case 6:
    // State 6 is the one that a running motion reports as an emergency stop.
    case 7:
    case 8:
    case 9:
        return ControllerStatus::ManualInterventionRequired;
    default:
        return ControllerStatus::Error;
    }
}

// Position and velocity are loaded one by one because store_measured may be writing them on the
// streaming thread; it does not touch time or acceleration, which are copied plainly.
RobotState ArvennDriver::copy_current_state() const {
    RobotState copy;
    copy.time = current_state.time;
    copy.position.resize(current_state.position.size());
    copy.velocity.resize(current_state.velocity.size());
    for (std::size_t joint = 0; joint < copy.position.size(); ++joint) {
        copy.position[joint] = load(current_state.position[joint]);
    }
    for (std::size_t joint = 0; joint < copy.velocity.size(); ++joint) {
        copy.velocity[joint] = load(current_state.velocity[joint]);
    }
    copy.acceleration = current_state.acceleration;
    return copy;
}

// Refreshes the positions only; the stored velocities keep their last values. Without handles the
// last stored positions are returned.
std::vector<double> ArvennDriver::get_current_joint_position() {
    if (handles) {
        const float* position = _get_current_posj(handles->tcp);
        for (std::size_t joint = 0; joint < degrees_of_freedom; ++joint) {
            const double value = arvenn::to_radians(position[arvenn::controller_joint(degrees_of_freedom, joint)]);
            std::atomic_ref<double>(current_state.position[joint]).store(value, std::memory_order_relaxed);
        }
    }
    return copy_current_state().position;
}

RobotState ArvennDriver::get_current_state() {
    if (handles) {
        // Sized for the controller's joints, not the robot's, since store_measured picks its
        // entries by controller joint.
        float position[arvenn::controller_joints];
        float velocity[arvenn::controller_joints];
        std::copy_n(_get_current_posj(handles->tcp), arvenn::controller_joints, position);
        std::copy_n(_get_current_velj(handles->tcp), arvenn::controller_joints, velocity);
        store_measured(position, velocity);
    }
    return copy_current_state();
}

std::optional<ArvennDriver::Address> ArvennDriver::get_address(const std::string& name) {
    // At least one character must follow the three-letter prefix.
    if (name.size() <= 3) {
        return std::nullopt;
    }
    int number;
    try {
        // Parsed before the prefix is looked at, so a Modbus name must also start with a number
        // after MOD.
        number = std::stoi(name.substr(3));
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    const std::string prefix = name.substr(0, 3);
    for (int kind = CDI; kind <= MOD; ++kind) {
        if (prefix == prefixes[kind]) {
            if (kind == MOD) {
                return Address {kind, 0, name.substr(3)};
            }
            // Names count from 1 and the link from 0: CDO3 becomes kind 1, index 2.
            return Address {kind, number - 1, {}};
        }
    }
    return std::nullopt;
}

std::optional<int> ArvennDriver::get_digital_input(const std::string& name) {
    const auto address = get_address(name);
    if (!handles || !address || !in_range(*address)) {
        return std::nullopt;
    }
    auto* tcp = handles->tcp;
    switch (address->kind) {
    case CDI:
        return _get_digital_input(tcp, address->index) ? 1 : 0;
    // Outputs can be read back through this method as well.
    case CDO:
        return _get_digital_output(tcp, address->index) ? 1 : 0;
    case FDI:
        return _get_tool_digital_input(tcp, address->index) ? 1 : 0;
    case FDO:
        return _get_tool_digital_output(tcp, address->index) ? 1 : 0;
    case MOD:
        // A register yields its value, not just 0 or 1.
        return static_cast<int>(_get_modbus_input(tcp, address->symbol.c_str()));
    default:
        return std::nullopt;
    }
}

bool ArvennDriver::set_digital_output(const std::string& name, int value) {
    const auto address = get_address(name);
    if (!handles || !address || !in_range(*address)) {
        return false;
    }
    auto* tcp = handles->tcp;
    switch (address->kind) {
    case CDO:
        // Any value other than 0 switches the output on.
        return _set_digital_output(tcp, address->index, value != 0);
    case FDO:
        return _set_tool_digital_output(tcp, address->index, value != 0);
    case MOD:
        // Registers take the low 16 bits: 65537 is sent as 1, and -1 as 65535.
        return _set_modbus_output(tcp, address->symbol.c_str(), static_cast<std::uint16_t>(value & 0xFFFF));
    default:
        return false;
    }
}

std::optional<double> ArvennDriver::get_analog_input(const std::string& name) {
    const auto address = get_address(name);
    if (!handles || !address || !in_range(*address)) {
        return std::nullopt;
    }
    switch (address->kind) {
    case CAI:
        return static_cast<double>(_get_analog_input(handles->tcp, address->index));
    case FAI:
        return static_cast<double>(_get_tool_analog_input(handles->tcp, address->index));
    default:
        return std::nullopt;
    }
}

bool ArvennDriver::set_analog_output(const std::string& name, double value) {
    const auto address = get_address(name);
    // The kind is checked here because in_range also accepts inputs and Modbus names.
    if (!handles || !address || address->kind != CAO || !in_range(*address)) {
        return false;
    }
    return _set_analog_output(handles->tcp, address->index, static_cast<float>(value));
}

bool ArvennDriver::set_analog_mode(const std::string& name, const AnalogMode& mode) {
    const auto address = get_address(name);
    if (!handles || !address || !in_range(*address)) {
        return false;
    }
    const std::uint8_t m = mode == AnalogMode::Current ? 0 : 1;
    // Analog inputs of the control box and the tool and analog outputs of the control box have a
    // mode; digital and Modbus names end in the default.
    switch (address->kind) {
    case CAI:
        return _set_mode_analog_input(handles->tcp, address->index, m);
    case CAO:
        return _set_mode_analog_output(handles->tcp, address->index, m);
    case FAI:
        return _set_mode_tool_analog_input(handles->tcp, address->index, m);
    default:
        return false;
    }
}

bool ArvennDriver::set_tool(const std::string& name) {
    if (!handles) {
        return false;
    }
    const bool sent = _set_tool(handles->tcp, name.c_str());
    // The wait follows even when sending failed; the result is that of the call itself, taken
    // before the wait.
    sleep_resuming(std::chrono::milliseconds(50));
    return sent;
}

bool ArvennDriver::set_payload(float weight, std::array<float, 3> center_of_gravity) {
    if (!handles) {
        return false;
    }
    // The array is this method's own copy and holds the three floats that the pointer gives access
    // to during the call.
    const bool sent =
        _set_workpiece_weight(handles->tcp, weight, center_of_gravity.data(), 0, 0, -10000.0f, -10000.0f);
    sleep_resuming(std::chrono::milliseconds(50));
    return sent;
}

}  // namespace ostrel::drivers
