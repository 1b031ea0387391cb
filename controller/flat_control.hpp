#pragma once

#include <cstdint>

namespace ArvennLink {
class CNDKHandler;
}

// The flat functions for robot state, modes, control requests, stops and servo off; the handle
// is a CNDKHandler.
//
// Any thread may call them with a valid handle. A command answers true when it was sent (and,
// where it waits, confirmed); false when it is refused, the channel is down (nothing is sent
// then) or the send fails. Safety commands go as checksummed sentences and wait for the
// controller's acceptance, up to about 6 s; a safety stop reported meanwhile gives false.
extern "C" {

// The robot state last reported by the controller (1 servo on, 2 stopping, 3 safe off, 5 safe
// stop, 6 emergency stop, 15 after a disconnect, ...). Reads a stored value; does not block.
int _GetRobotState(ArvennLink::CNDKHandler* handle);
int _get_robot_state(ArvennLink::CNDKHandler* handle);
// A control request by code, sent only in the states it applies to: 0 and 1 safety-mode
// changes, 2 safe-stop reset (robot state 5 or 9; waits up to 5 s for the state to leave 5),
// 3 servo on by safe-off reset (state 3 or 10; already true in state 1; waits for the
// controller, up to about 10 s), 4 to 6 safety-mode changes, 7 protective-stop release (state
// 8). Other codes, and codes whose state does not hold, send nothing and give false.
bool _SetRobotControl(ArvennLink::CNDKHandler* handle, std::uint8_t control);
bool _set_robot_control(ArvennLink::CNDKHandler* handle, std::uint8_t control);
// The robot mode held by the handle: 0 manual, 1 automatic. Does not block.
int _GetRobotMode(ArvennLink::CNDKHandler* handle);
int _get_robot_mode(ArvennLink::CNDKHandler* handle);
// Sets robot mode 0, 1, 2 or 4 through safety-mode sentences (up to three, each up to about
// 6 s); true when the last one was accepted, false for other modes. The held mode takes the
// requested value whatever the answer.
bool _SetRobotMode(ArvennLink::CNDKHandler* handle, int mode);
bool _set_robot_mode(ArvennLink::CNDKHandler* handle, int mode);
// Sets the safety mode and its event (sentence command 1714), stored once the controller
// accepts; a mode already held with event 0 gives true without sending.
bool _set_safety_mode(ArvennLink::CNDKHandler* handle, int mode, int event);
// Selects the robot system (0 real); true without sending when it is already selected. Waits
// up to 10 ms for the controller's report; the held system changes when the report arrives.
bool _SetRobotSystem(ArvennLink::CNDKHandler* handle, std::uint8_t system);
bool _set_robot_system(ArvennLink::CNDKHandler* handle, std::uint8_t system);
// Control-authority request with its code; does not wait for an answer.
bool _ManageAccessControl(ArvennLink::CNDKHandler* handle, std::uint8_t code);
bool _manage_access_control(ArvennLink::CNDKHandler* handle, std::uint8_t code);
// Stops the motion with the stop type; refused silently in robot states 3, 5, 6, 9 and 10. Waits
// until the controller reports the robot no longer stopping, at most 5 s (false then).
bool _MoveStop(ArvennLink::CNDKHandler* handle, std::uint8_t stopType);
bool _stop(ArvennLink::CNDKHandler* handle, std::uint8_t stopType);
// Switches the servos off with the stop type; does not wait.
bool _servo_off(ArvennLink::CNDKHandler* handle, std::uint8_t stopType);
// Releases a protective stop with the type; does not wait.
bool _release_protective_stop(ArvennLink::CNDKHandler* handle, std::uint8_t type);
}
