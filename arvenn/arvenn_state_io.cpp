/*
 * Reads the arm's state and drives its inputs, outputs, tool and payload on demand. Each operation
 * first takes a link from the shared handles and, without one, returns a plain refusal or the
 * values last stored. Channel names pass through get_address, which splits them into a kind and a
 * zero-based index, and a switch on the kind then picks the client function. Joint readings go
 * into current_state, which the streaming thread also writes while a motion runs, so its positions
 * and velocities are read and written there as relaxed atomics.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "arvenn/arvenn_driver.hpp"
#include "controller/flat_interface.hpp"
#include "controller/ndk_handler.hpp"
#include "arvenn/joint_mapping.hpp"
#include "arvenn/resumed_sleep.hpp"

namespace ostrel::drivers {

namespace {

// The values index prefixes, so both lists must keep the same order; get_address also loops up to
// MOD, which therefore has to stay last.
enum Kind : int { CDI = 0, CDO, CAI, CAO, FDI, FDO, FAI, FAO, MOD };

constexpr const char* prefixes[] = {"CDI", "CDO", "CAI", "CAO", "FDI", "FDO", "FAI", "FAO", "MOD"};

// The controller client checks the channels itself. Those of its setters that take a byte would
// carry a channel beyond it into another one (256 into 0): such a channel is answered as the
// client answers one it refuses, with nothing sent. Its getters and its digital functions take
// an int or an unsigned: a negative channel reaches those as it is, or wrapped far beyond 15,
// and their own check answers it.
bool fits_byte(int index) { return index >= 0 && index <= 255; }

// Relaxed order keeps each double whole while another thread stores it, but does not tie the
// joints together: a copy may mix values of two successive records.
double load(const double& value) { return std::atomic_ref<const double>(value).load(std::memory_order_relaxed); }

// One reading in the controller's own joint order and units; store_measured does the reordering
// and the conversion to radians.
struct Joints {
    float position[arvenn::controller_joints];
    float velocity[arvenn::controller_joints];
};

Joints read_joints(ArvennLink::CNDKHandler* tcp) {
    Joints joints;
    std::copy_n(_get_current_posj(tcp), arvenn::controller_joints, joints.position);
    std::copy_n(_get_current_velj(tcp), arvenn::controller_joints, joints.velocity);
    return joints;
}

}  // namespace

// States 3 and 10 end a running motion as safety stops, as 5 and 9 do, yet here they ask only for
// enabling, while 5, 9 and the emergency stop 6 ask for manual intervention. A number not listed
// becomes Error.
ControllerStatus ArvennDriver::get_controller_status() {
    const auto link = handles.take();
    if (!link || !connected.load()) {
        return ControllerStatus::Disconnected;
    }
    switch (_get_robot_state(link->tcp)) {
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
    case 7:
    case 8:
    case 9:
        return ControllerStatus::ManualInterventionRequired;
    default:
        return ControllerStatus::Error;
    }
}

// Joint values are loaded one by one because a plain vector copy would race with the stores in
// store_measured. Time and acceleration are copied plainly, as store_measured does not touch them.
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

// Refreshes positions only, so the stored velocities may be older. Without a link the last stored
// positions are returned, with no sign that they are not current.
std::vector<double> ArvennDriver::get_current_joint_position() {
    if (const auto link = handles.take()) {
        const float* position = _get_current_posj(link->tcp);
        for (std::size_t joint = 0; joint < degrees_of_freedom; ++joint) {
            // Driver joint and controller slot can differ, so the source index goes through the
            // same mapping that the streaming cycle uses for its commands.
            const double value = arvenn::to_radians(position[arvenn::controller_joint(degrees_of_freedom, joint)]);
            std::atomic_ref<double>(current_state.position[joint]).store(value, std::memory_order_relaxed);
        }
    }
    return copy_current_state().position;
}

RobotState ArvennDriver::get_current_state() {
    if (const auto link = handles.take()) {
        const Joints joints = read_joints(link->tcp);
        store_measured(joints.position, joints.velocity);
    }
    return copy_current_state();
}

// Unlike get_current_state, this gives no value rather than an old or cleared one.
std::optional<RobotState> ArvennDriver::reported_state() {
    const auto link = handles.take();
    // Asked on both sides of the read: reported before it, the record read is the controller's,
    // unless the channel dropped meanwhile and cleared it, which the second answer tells.
    if (!link || !link->tcp->PositionReported()) {
        return std::nullopt;
    }
    const Joints joints = read_joints(link->tcp);
    if (!link->tcp->PositionReported()) {
        return std::nullopt;
    }
    // Stored only after the second check, so a refused reading leaves current_state as it was.
    store_measured(joints.position, joints.velocity);
    return copy_current_state();
}

// Splits a name into a three-letter prefix and the rest: "CDO3" becomes kind CDO with index 2. An
// unknown prefix, or a rest that does not start with a number, gives no address.
std::optional<ArvennDriver::Address> ArvennDriver::get_address(const std::string& name) {
    if (name.size() <= 3) {
        return std::nullopt;
    }
    int number;
    try {
        number = std::stoi(name.substr(3));
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    const std::string prefix = name.substr(0, 3);
    for (int kind = CDI; kind <= MOD; ++kind) {
        if (prefix == prefixes[kind]) {
            if (kind == MOD) {
                // The text after the prefix is kept as the symbol that the Modbus calls look up;
                // the index is unused and stays 0.
                return Address {kind, 0, name.substr(3)};
            }
            // Names count channels from 1, the client from 0. "CDI0" thus yields -1, which is
            // passed on for fits_byte or the client to answer.
            return Address {kind, number - 1, {}};
        }
    }
    return std::nullopt;
}

// Output kinds are accepted too and read back the output. Analog kinds give no value.
std::optional<int> ArvennDriver::get_digital_input(const std::string& name) {
    const auto address = get_address(name);
    const auto link = handles.take();
    if (!link || !address) {
        return std::nullopt;
    }
    auto* tcp = link->tcp;
    const int index = address->index;
    switch (address->kind) {
    case CDI:
        return _get_digital_input(tcp, static_cast<unsigned>(index)) ? 1 : 0;
    case CDO:
        return _get_digital_output(tcp, static_cast<unsigned>(index)) ? 1 : 0;
    case FDI:
        return _get_tool_digital_input(tcp, index) ? 1 : 0;
    case FDO:
        return _get_tool_digital_output(tcp, index) ? 1 : 0;
    // The register's value is returned whole, not reduced to 0 or 1 as for the other kinds.
    case MOD:
        return static_cast<int>(_get_modbus_input(tcp, address->symbol.c_str()));
    default:
        return std::nullopt;
    }
}

bool ArvennDriver::set_digital_output(const std::string& name, int value) {
    const auto address = get_address(name);
    const auto link = handles.take();
    if (!link || !address) {
        return false;
    }
    auto* tcp = link->tcp;
    const int index = address->index;
    switch (address->kind) {
    case CDO:
        return _set_digital_output(tcp, static_cast<unsigned>(index), value != 0);
    case FDO:
        return fits_byte(index) && _set_tool_digital_output(tcp, static_cast<std::uint8_t>(index), value != 0);
    case MOD:
        // Only the low 16 bits reach the register: 65537 is sent as 1, and -1 as 65535.
        return _set_modbus_output(tcp, address->symbol.c_str(), static_cast<std::uint16_t>(value & 0xFFFF));
    default:
        return false;
    }
}

std::optional<double> ArvennDriver::get_analog_input(const std::string& name) {
    const auto address = get_address(name);
    const auto link = handles.take();
    if (!link || !address) {
        return std::nullopt;
    }
    switch (address->kind) {
    case CAI:
        return static_cast<double>(_get_analog_input(link->tcp, address->index));
    case FAI:
        return static_cast<double>(_get_tool_analog_input(link->tcp, address->index));
    default:
        return std::nullopt;
    }
}

bool ArvennDriver::set_analog_output(const std::string& name, double value) {
    const auto address = get_address(name);
    const auto link = handles.take();
    // The kind is checked here because only CAO can be written; the range check must come before
    // the cast to a byte below.
    if (!link || !address || address->kind != CAO || !fits_byte(address->index)) {
        return false;
    }
    return _set_analog_output(link->tcp, static_cast<std::uint8_t>(address->index), static_cast<float>(value));
}

bool ArvennDriver::set_analog_mode(const std::string& name, const AnalogMode& mode) {
    const auto address = get_address(name);
    const auto link = handles.take();
    if (!link || !address || !fits_byte(address->index)) {
        return false;
    }
    auto* tcp = link->tcp;
    const auto index = static_cast<std::uint8_t>(address->index);
    // Any mode other than Current is sent as 1.
    const std::uint8_t m = mode == AnalogMode::Current ? 0 : 1;
    switch (address->kind) {
    case CAI:
        return _set_mode_analog_input(tcp, index, m);
    case CAO:
        return _set_mode_analog_output(tcp, index, m);
    case FAI:
        return _set_mode_tool_analog_input(tcp, index, m);
    // FAO and the digital kinds have no mode to set; MOD passes the range check with its index 0
    // and is refused here.
    default:
        return false;
    }
}

bool ArvennDriver::set_tool(const std::string& name) {
    const auto link = handles.take();
    if (!link) {
        return false;
    }
    const bool sent = _set_tool(link->tcp, name.c_str());
    // The pause follows a refused call as well, and the link stays held until it is over. The
    // result returned is the one from before the pause.
    sleep_resuming(std::chrono::milliseconds(50));
    return sent;
}

bool ArvennDriver::set_payload(float weight, std::array<float, 3> center_of_gravity) {
    const auto link = handles.take();
    if (!link) {
        return false;
    }
    const bool sent =
        _set_workpiece_weight(link->tcp, weight, center_of_gravity.data(), 0, 0, -10000.0f, -10000.0f);
    sleep_resuming(std::chrono::milliseconds(50));
    return sent;
}

}  // namespace ostrel::drivers
