/*
 * Reads robot inputs and outputs from the monitoring records of the handle, and sends settings as
 * packed command records. Flags and analog values go through ReadFlag and ReadFloat, which turn an
 * index into a byte offset; joint values are copied as a block and Modbus registers are found by
 * name. Writers fill a record, directly or through SendOutput and SendAnalogType, and hand it to
 * the handler. Lower-case functions with a capitalised twin delegate to it, some after checking
 * the index.
 */
#include "controller/flat_io.hpp"

#include "controller/command_records.hpp"
#include "controller/fixed_text.hpp"
#include "controller/monitoring_record.hpp"
#include "controller/ndk_handler.hpp"

#include <cstring>
#include <iostream>
#include <limits>

using ArvennLink::CNDKHandler;
namespace monitoring = ArvennLink::monitoring;

namespace {

// These counts keep an index inside its own field: 0 to 5 for the tool, 0 to 15 for the control
// box.
constexpr int kToolDigitalChannels = 6;
constexpr int kCtrlDigitalChannels = 16;

void PrintDigitalIndexRefusal()
{
    std::cout << "digital_index should be 0 to 15" << std::endl;
}

// A byte of a channel field: index within [0, channels) or false, never outside the record.
template <class Record>
bool ReadFlag(const Record& record, std::size_t field, int index, int channels)
{
    // Checked while index is still signed, since the cast below would turn a negative one into a
    // huge offset.
    if (index < 0 || index >= channels)
        return false;
    return record.template ReadAt<std::uint8_t>(field + static_cast<std::size_t>(index)) != 0;
}

// A float of a channel field: 0.0 for an index whose value would not lie inside the record.
template <class Record>
float ReadFloat(const Record& record, std::size_t field, int index)
{
    // Without this, index -1 would wrap to offset field - 4 and could read a neighbouring value.
    // Index 2 reads at field + 8.
    if (index < 0)
        return 0.0f;
    return record.template ReadAt<float>(field + 4 * static_cast<std::size_t>(index));
}

bool SendOutput(CNDKHandler* h, std::uint8_t location, std::uint8_t signal, std::uint8_t index, float value)
{
    // The fixed 1 is the record's kind, an output value; location 1 with signal 0 addresses a
    // digital output on the tool flange.
    ArvennLink::_GPIO_SETOUTPUT record{location, 1, signal, index, value};
    return h->SendGpioOutputCommand(&record);
}

bool SendAnalogType(CNDKHandler* h, std::uint8_t direction, std::uint8_t channel, std::uint8_t mode)
{
    ArvennLink::_GPIO_SETANALOGTYPE record{direction, channel, mode};
    return h->SendGpioAnalogTypeCommand(&record);
}

} // namespace

extern "C" {

float* _get_current_posj(CNDKHandler* handle)
{
    // One buffer per thread: the caller must not free it, and the next call from the same thread
    // overwrites it, whichever handle that call names. Copy the values to keep them.
    thread_local float values[6];
    handle->GetMonitoringData().Read(monitoring::kJointPositions, values, sizeof values);
    return values;
}

float* _get_current_velj(CNDKHandler* handle)
{
    // Separate from the buffer of _get_current_posj, so a thread can hold positions and velocities
    // together.
    thread_local float values[6];
    handle->GetMonitoringData().Read(monitoring::kJointVelocities, values, sizeof values);
    return values;
}

bool _GetToolDigitalInput(CNDKHandler* handle, int index)
{
    return ReadFlag(handle->GetMonitoringData(), monitoring::kToolDigitalInputs, index, kToolDigitalChannels);
}

bool _get_tool_digital_input(CNDKHandler* handle, int index)
{
    return _GetToolDigitalInput(handle, index);
}

bool _get_tool_digital_output(CNDKHandler* handle, int index)
{
    return ReadFlag(handle->GetMonitoringData(), monitoring::kToolDigitalOutputs, index, kToolDigitalChannels);
}

bool _GetCtrlBoxDigitalInput(CNDKHandler* handle, int index)
{
    return ReadFlag(handle->GetMonitoringCtrlIO(), monitoring::kCtrlDigitalInputs, index, kCtrlDigitalChannels);
}

bool _get_digital_input(CNDKHandler* handle, unsigned int index)
{
    // A caller's -1 arrives as a huge unsigned value and is refused with the printed message;
    // _GetCtrlBoxDigitalInput refuses silently.
    if (index > 15) {
        PrintDigitalIndexRefusal();
        return false;
    }
    return _GetCtrlBoxDigitalInput(handle, static_cast<int>(index));
}

bool _get_digital_output(CNDKHandler* handle, unsigned int index)
{
    if (index > 15) {
        PrintDigitalIndexRefusal();
        return false;
    }
    return ReadFlag(handle->GetMonitoringCtrlIO(), monitoring::kCtrlDigitalOutputs, static_cast<int>(index),
                    kCtrlDigitalChannels);
}

float _GetCtrlBoxAnalogInput(CNDKHandler* handle, int index)
{
    return ReadFloat(handle->GetMonitoringCtrlIO(), monitoring::kCtrlAnalogInputs, index);
}

float _get_analog_input(CNDKHandler* handle, int index)
{
    return _GetCtrlBoxAnalogInput(handle, index);
}

float _get_tool_analog_input(CNDKHandler* handle, int index)
{
    return ReadFloat(handle->GetMonitoringDataEx(), monitoring::kToolAnalogInputs, index);
}

std::uint16_t _GetModbusValue(CNDKHandler* handle, const char* name)
{
    unsigned char list[ArvennLink::kMonitoringModbusSize];
    // The search runs on a local copy, so a record that arrives meanwhile cannot alter the count
    // or entries halfway.
    handle->GetMonitoringModbus().CopyTo(list);
    std::uint16_t count;
    std::memcpy(&count, list + monitoring::kModbusCount, sizeof count);
    // A count larger than the table would lead the loop past the last entry.
    if (count > monitoring::kModbusEntryCount)
        count = monitoring::kModbusEntryCount;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* entry = list + monitoring::kModbusEntries + i * monitoring::kModbusEntrySize;
        // Compares at most 32 characters, since a name that fills the field has no terminating
        // zero. A longer name matches on its first 32, the same part that _SetModbusValue sends.
        if (std::strncmp(reinterpret_cast<const char*>(entry), name, 32) == 0) {
            std::uint16_t value;
            // The value follows the 32-byte name; memcpy reads it whatever the entry's alignment.
            std::memcpy(&value, entry + 32, sizeof value);
            return value;
        }
    }
    // An unknown name and a register holding 0 give the same answer.
    return 0;
}

std::uint16_t _get_modbus_input(CNDKHandler* handle, const char* name)
{
    return _GetModbusValue(handle, name);
}

bool _SetToolDigitalOutput(CNDKHandler* handle, std::uint8_t index, bool value)
{
    return SendOutput(handle, 1, 0, index, value ? 1.0f : 0.0f);
}

bool _set_tool_digital_output(CNDKHandler* handle, std::uint8_t index, bool value)
{
    return _SetToolDigitalOutput(handle, index, value);
}

bool _SetCtrlBoxDigitalOutput(CNDKHandler* handle, std::uint8_t index, bool value)
{
    return SendOutput(handle, 0, 0, index, value ? 1.0f : 0.0f);
}

bool _set_digital_output(CNDKHandler* handle, unsigned int index, bool value)
{
    // Must come before the narrowing to one byte, where 256 would turn into channel 0.
    if (index > 15) {
        PrintDigitalIndexRefusal();
        return false;
    }
    return _SetCtrlBoxDigitalOutput(handle, static_cast<std::uint8_t>(index), value);
}

bool _SetCtrlBoxAnalogOutput(CNDKHandler* handle, std::uint8_t index, float value)
{
    return SendOutput(handle, 0, 1, index, value);
}

bool _set_analog_output(CNDKHandler* handle, std::uint8_t index, float value)
{
    return _SetCtrlBoxAnalogOutput(handle, index, value);
}

bool _SetCtrlBoxAnalogInputType(CNDKHandler* handle, std::uint8_t index, std::uint8_t mode)
{
    return SendAnalogType(handle, 0, index, mode);
}

bool _set_mode_analog_input(CNDKHandler* handle, std::uint8_t index, std::uint8_t mode)
{
    return _SetCtrlBoxAnalogInputType(handle, index, mode);
}

bool _SetCtrlBoxAnalogOutputType(CNDKHandler* handle, std::uint8_t index, std::uint8_t mode)
{
    return SendAnalogType(handle, 1, index, mode);
}

bool _set_mode_analog_output(CNDKHandler* handle, std::uint8_t index, std::uint8_t mode)
{
    return _SetCtrlBoxAnalogOutputType(handle, index, mode);
}

bool _set_mode_tool_analog_input(CNDKHandler* handle, std::uint8_t index, std::uint8_t mode)
{
    // The controller numbers the tool's analog channels one above the index; the last index
    // has no channel number, and must not wrap to control-box channel 0.
    if (index == std::numeric_limits<std::uint8_t>::max())
        return false;
    return SendAnalogType(handle, 0, static_cast<std::uint8_t>(index + 1), mode);
}

bool _SetModbusValue(CNDKHandler* handle, const char* name, std::uint16_t value)
{
    ArvennLink::_MODBUS_REGISTER record{};
    // A null name leaves the field all zero, and one longer than 32 characters is cut.
    ArvennLink::CopyFixedText(record.name, name);
    record.value = value;
    return handle->SendModbusOutputCommad(&record);
}

bool _set_modbus_output(CNDKHandler* handle, const char* name, std::uint16_t value)
{
    return _SetModbusValue(handle, name, value);
}

bool _SetCurrentTool(CNDKHandler* handle, const char* name)
{
    ArvennLink::_SYMBOL_PARAM record{};
    ArvennLink::CopyFixedText(record.name, name);
    return handle->SendToolSelectCommad(&record);
}

bool _set_tool(CNDKHandler* handle, const char* name)
{
    return _SetCurrentTool(handle, name);
}

bool _set_workpiece_weight(CNDKHandler* handle, float weight, const float* cog, std::uint8_t cogReference,
                           std::uint8_t addUp, float startTime, float transitionTime)
{
    // Value-initialised so that the reserved fields, which are not set below, go out as zero.
    ArvennLink::_CONFIG_PAYLOAD_EX record{};
    record.weight = weight;
    // cog must point to three floats, as 12 bytes are copied.
    std::memcpy(record.cog, cog, sizeof record.cog);
    record.cogReference = cogReference;
    record.addUp = addUp;
    record.startTime = startTime;
    record.transitionTime = transitionTime;
    return handle->SendConfigPayloadCommand(&record);
}

} // extern "C"
