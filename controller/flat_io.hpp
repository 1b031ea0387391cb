#pragma once

#include <cstdint>

namespace ArvennLink {
class CNDKHandler;
}

// The flat functions for joint positions, I/O, Modbus registers, tool and payload; the handle
// is a CNDKHandler. Getters read the records that the dispatch thread keeps and send nothing.
//
// Any thread may call them with a valid handle and non-null texts; none keeps a lock when it
// returns. Getters never block and read zeros (false, 0.0, 0) before the first record and after
// a disconnect; an index outside its field gives false or 0.0, never a read outside the record.
// Setters send one command and answer whether it was sent: false with no connection (never
// connected or dropped), nothing sent; false for an index they refuse, nothing sent.
extern "C" {

// Six values in degrees (per second), copied as one piece from the latest monitoring record.
// The pointer stays valid; the values it shows are those of this thread's latest call of the
// same function.
float* _get_current_posj(ArvennLink::CNDKHandler* handle);
float* _get_current_velj(ArvennLink::CNDKHandler* handle);

// Tool digital input or output 0 to 5 is on.
bool _GetToolDigitalInput(ArvennLink::CNDKHandler* handle, int index);
bool _get_tool_digital_input(ArvennLink::CNDKHandler* handle, int index);
bool _get_tool_digital_output(ArvennLink::CNDKHandler* handle, int index);
// Control-box digital input 0 to 15 is on.
bool _GetCtrlBoxDigitalInput(ArvennLink::CNDKHandler* handle, int index);
// The same for inputs and outputs; an index above 15 prints "digital_index should be 0 to 15"
// and gives false.
bool _get_digital_input(ArvennLink::CNDKHandler* handle, unsigned int index);
bool _get_digital_output(ArvennLink::CNDKHandler* handle, unsigned int index);
// Control-box analog input, or tool analog input, as the controller reports it.
float _GetCtrlBoxAnalogInput(ArvennLink::CNDKHandler* handle, int index);
float _get_analog_input(ArvennLink::CNDKHandler* handle, int index);
float _get_tool_analog_input(ArvennLink::CNDKHandler* handle, int index);
// The value of the Modbus register of that name (exact, case-sensitive, at most 32 characters)
// in the controller's latest register list; 0 when it is not there.
std::uint16_t _GetModbusValue(ArvennLink::CNDKHandler* handle, const char* name);
std::uint16_t _get_modbus_input(ArvennLink::CNDKHandler* handle, const char* name);

// Sets a tool digital output. Does not wait for the controller.
bool _SetToolDigitalOutput(ArvennLink::CNDKHandler* handle, std::uint8_t index, bool value);
bool _set_tool_digital_output(ArvennLink::CNDKHandler* handle, std::uint8_t index, bool value);
// Sets a control-box digital output. Does not wait.
bool _SetCtrlBoxDigitalOutput(ArvennLink::CNDKHandler* handle, std::uint8_t index, bool value);
// The same for outputs 0 to 15; a higher index prints "digital_index should be 0 to 15".
bool _set_digital_output(ArvennLink::CNDKHandler* handle, unsigned int index, bool value);
// Sets a control-box analog output. Does not wait.
bool _SetCtrlBoxAnalogOutput(ArvennLink::CNDKHandler* handle, std::uint8_t index, float value);
bool _set_analog_output(ArvennLink::CNDKHandler* handle, std::uint8_t index, float value);
// Sets the mode of a control-box analog input or output: 0 current, 1 voltage. Does not wait.
bool _SetCtrlBoxAnalogInputType(ArvennLink::CNDKHandler* handle, std::uint8_t index, std::uint8_t mode);
bool _set_mode_analog_input(ArvennLink::CNDKHandler* handle, std::uint8_t index, std::uint8_t mode);
bool _SetCtrlBoxAnalogOutputType(ArvennLink::CNDKHandler* handle, std::uint8_t index, std::uint8_t mode);
bool _set_mode_analog_output(ArvennLink::CNDKHandler* handle, std::uint8_t index, std::uint8_t mode);
// Sets the mode of a tool analog input (sent as channel index + 1); 255, which has no channel
// number, is refused.
bool _set_mode_tool_analog_input(ArvennLink::CNDKHandler* handle, std::uint8_t index, std::uint8_t mode);
// Writes a Modbus register (name of at most 32 characters) and waits for the controller's
// result, at most 5 s: true when it accepted, false when it refused, did not answer or the
// connection dropped.
bool _SetModbusValue(ArvennLink::CNDKHandler* handle, const char* name, std::uint16_t value);
bool _set_modbus_output(ArvennLink::CNDKHandler* handle, const char* name, std::uint16_t value);
// Selects the tool of that name. Only in manual robot mode (0): otherwise prints "this command
// can only be manual mode. please change to manual mode as robot mode" and gives false. A
// sentence command: waits for the controller's acceptance, up to about 6 s.
bool _SetCurrentTool(ArvennLink::CNDKHandler* handle, const char* name);
bool _set_tool(ArvennLink::CNDKHandler* handle, const char* name);
// Configures the payload: weight (kg), centre of gravity (three values, m), its reference, the
// add-up flag and the start and transition times. Manual robot mode only, as for _set_tool; a
// sentence command.
bool _set_workpiece_weight(ArvennLink::CNDKHandler* handle, float weight, const float* cog,
                           std::uint8_t cogReference, std::uint8_t addUp, float startTime,
                           float transitionTime);
}
