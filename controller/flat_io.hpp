#pragma once

#include <cstdint>

namespace ArvennLink {
class CNDKHandler;
}

// The flat functions for joint positions, I/O, Modbus registers, tool and payload; the handle
// is a CNDKHandler. Getters read the records that the dispatch thread keeps and send nothing.
extern "C" {

// Six values in degrees (per second), copied as one piece from the latest monitoring record.
// The pointer stays valid; the values it shows are those of this thread's latest call of the
// same function.
float* _get_current_posj(ArvennLink::CNDKHandler* handle);
float* _get_current_velj(ArvennLink::CNDKHandler* handle);

bool _GetToolDigitalInput(ArvennLink::CNDKHandler* handle, int index);
bool _get_tool_digital_input(ArvennLink::CNDKHandler* handle, int index);
bool _get_tool_digital_output(ArvennLink::CNDKHandler* handle, int index);
bool _GetCtrlBoxDigitalInput(ArvennLink::CNDKHandler* handle, int index);
bool _get_digital_input(ArvennLink::CNDKHandler* handle, unsigned int index);
bool _get_digital_output(ArvennLink::CNDKHandler* handle, unsigned int index);
float _GetCtrlBoxAnalogInput(ArvennLink::CNDKHandler* handle, int index);
float _get_analog_input(ArvennLink::CNDKHandler* handle, int index);
float _get_tool_analog_input(ArvennLink::CNDKHandler* handle, int index);
std::uint16_t _GetModbusValue(ArvennLink::CNDKHandler* handle, const char* name);
std::uint16_t _get_modbus_input(ArvennLink::CNDKHandler* handle, const char* name);

bool _SetToolDigitalOutput(ArvennLink::CNDKHandler* handle, std::uint8_t index, bool value);
bool _set_tool_digital_output(ArvennLink::CNDKHandler* handle, std::uint8_t index, bool value);
bool _SetCtrlBoxDigitalOutput(ArvennLink::CNDKHandler* handle, std::uint8_t index, bool value);
bool _set_digital_output(ArvennLink::CNDKHandler* handle, unsigned int index, bool value);
bool _SetCtrlBoxAnalogOutput(ArvennLink::CNDKHandler* handle, std::uint8_t index, float value);
bool _set_analog_output(ArvennLink::CNDKHandler* handle, std::uint8_t index, float value);
bool _SetCtrlBoxAnalogInputType(ArvennLink::CNDKHandler* handle, std::uint8_t index, std::uint8_t mode);
bool _set_mode_analog_input(ArvennLink::CNDKHandler* handle, std::uint8_t index, std::uint8_t mode);
bool _SetCtrlBoxAnalogOutputType(ArvennLink::CNDKHandler* handle, std::uint8_t index, std::uint8_t mode);
bool _set_mode_analog_output(ArvennLink::CNDKHandler* handle, std::uint8_t index, std::uint8_t mode);
bool _set_mode_tool_analog_input(ArvennLink::CNDKHandler* handle, std::uint8_t index, std::uint8_t mode);
bool _SetModbusValue(ArvennLink::CNDKHandler* handle, const char* name, std::uint16_t value);
bool _set_modbus_output(ArvennLink::CNDKHandler* handle, const char* name, std::uint16_t value);
bool _SetCurrentTool(ArvennLink::CNDKHandler* handle, const char* name);
bool _set_tool(ArvennLink::CNDKHandler* handle, const char* name);
bool _set_workpiece_weight(ArvennLink::CNDKHandler* handle, float weight, const float* cog,
                           std::uint8_t cogReference, std::uint8_t addUp, float startTime,
                           float transitionTime);
}
