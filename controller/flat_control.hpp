#pragma once

#include <cstdint>

namespace ArvennLink {
class CNDKHandler;
}

// The flat functions for robot state, modes, control requests, stops and servo off; the handle
// is a CNDKHandler.
extern "C" {

int _GetRobotState(ArvennLink::CNDKHandler* handle);
int _get_robot_state(ArvennLink::CNDKHandler* handle);
bool _SetRobotControl(ArvennLink::CNDKHandler* handle, std::uint8_t control);
bool _set_robot_control(ArvennLink::CNDKHandler* handle, std::uint8_t control);
int _GetRobotMode(ArvennLink::CNDKHandler* handle);
int _get_robot_mode(ArvennLink::CNDKHandler* handle);
bool _SetRobotMode(ArvennLink::CNDKHandler* handle, int mode);
bool _set_robot_mode(ArvennLink::CNDKHandler* handle, int mode);
bool _set_safety_mode(ArvennLink::CNDKHandler* handle, int mode, int event);
bool _SetRobotSystem(ArvennLink::CNDKHandler* handle, std::uint8_t system);
bool _set_robot_system(ArvennLink::CNDKHandler* handle, std::uint8_t system);
bool _ManageAccessControl(ArvennLink::CNDKHandler* handle, std::uint8_t code);
bool _manage_access_control(ArvennLink::CNDKHandler* handle, std::uint8_t code);
bool _MoveStop(ArvennLink::CNDKHandler* handle, std::uint8_t stopType);
bool _stop(ArvennLink::CNDKHandler* handle, std::uint8_t stopType);
bool _servo_off(ArvennLink::CNDKHandler* handle, std::uint8_t stopType);
bool _release_protective_stop(ArvennLink::CNDKHandler* handle, std::uint8_t type);
}
