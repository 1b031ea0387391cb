/*
 * Passes state, mode and stop calls on to the handler, which holds all the state. Control requests
 * get more work: RobotControl reads the robot state and safety mode, then either picks the
 * matching handler call or refuses. Lower-case functions with a capitalised twin only call it, so
 * a change there reaches both spellings.
 */
#include "controller/flat_control.hpp"

#include "controller/command_records.hpp"
#include "controller/ndk_handler.hpp"

using ArvennLink::CNDKHandler;

namespace {

// Control requests by code, each with the robot states or the safety mode in which it may be
// sent. A request whose condition fails sends nothing and answers `refused`.
bool RobotControl(CNDKHandler* h, std::uint8_t code)
{
    // Both values are read once, before the switch, so a request is judged against one reading;
    // the controller may still change state before the send.
    const int state = h->GetRobotState();
    const int safety = h->GetSafetyMode();
    auto in = [state](std::initializer_list<int> states) {
        for (int s : states)
            if (state == s)
                return true;
        return false;
    };
    switch (code) {
    case 0:
        // Asks for mode 5, the mode that request 1 needs, so 1 can follow once 5 is the held mode.
        return safety == 6 ? h->SendSafetyMode(5, 1) : false;
    case 1:
        return safety == 5 ? h->SendSafetyMode(5, 2) : false;
    case 2:
        return in({5, 9}) ? h->SendResetSafeStopCommand(0) : false;
    case 3:
        if (in({3, 10}))
            return h->SendResetSafeOffCommand();
        return state == 1;  // already on: nothing to reset
    case 4:
    case 5:
        // State 9 admits requests 2, 4, 5 and 6 alike, so there the code alone decides which
        // command goes out.
        return in({3, 5, 9, 10}) ? h->SendSafetyMode(2, 0) : false;
    case 6:
        return in({9, 10}) ? h->SendSafetyMode(3, 0) : false;
    case 7:
        // Uses the flat function declared in the header with the type fixed at 3; a caller that
        // needs another type calls that function directly.
        return state == 8 ? _release_protective_stop(h, 3) : false;
    default:
        return false;
    }
}

} // namespace

extern "C" {

int _GetRobotState(CNDKHandler* handle)
{
    return handle->GetRobotState();
}

int _get_robot_state(CNDKHandler* handle)
{
    return _GetRobotState(handle);
}

bool _SetRobotControl(CNDKHandler* handle, std::uint8_t control)
{
    return RobotControl(handle, control);
}

bool _set_robot_control(CNDKHandler* handle, std::uint8_t control)
{
    return _SetRobotControl(handle, control);
}

int _GetRobotMode(CNDKHandler* handle)
{
    return handle->GetRobotMode();
}

int _get_robot_mode(CNDKHandler* handle)
{
    return _GetRobotMode(handle);
}

bool _SetRobotMode(CNDKHandler* handle, int mode)
{
    // The cast checks nothing, so refusing an unsupported mode is left to the handler.
    return handle->SetRobotMode(static_cast<ArvennLink::ROBOT_MODE>(mode));
}

bool _set_robot_mode(CNDKHandler* handle, int mode)
{
    return _SetRobotMode(handle, mode);
}

bool _set_safety_mode(CNDKHandler* handle, int mode, int event)
{
    return handle->SendSafetyMode(static_cast<ArvennLink::SAFETY_MODE>(mode),
                                  static_cast<ArvennLink::SAFETY_MODE_EVENT>(event));
}

bool _SetRobotSystem(CNDKHandler* handle, std::uint8_t system)
{
    return handle->SetRobotSystem(system);
}

bool _set_robot_system(CNDKHandler* handle, std::uint8_t system)
{
    return _SetRobotSystem(handle, system);
}

bool _ManageAccessControl(CNDKHandler* handle, std::uint8_t code)
{
    return handle->SendTransferControlCommand(code);
}

bool _manage_access_control(CNDKHandler* handle, std::uint8_t code)
{
    return _ManageAccessControl(handle, code);
}

bool _MoveStop(CNDKHandler* handle, std::uint8_t stopType)
{
    return handle->SendMoveStopCommand(stopType);
}

bool _stop(CNDKHandler* handle, std::uint8_t stopType)
{
    return _MoveStop(handle, stopType);
}

bool _servo_off(CNDKHandler* handle, std::uint8_t stopType)
{
    ArvennLink::_SERVO_OFF record{stopType};
    return handle->SendServoOffCommand(&record);
}

bool _release_protective_stop(CNDKHandler* handle, std::uint8_t type)
{
    return handle->SendReleaseProtectiveStopCommand(type);
}

} // extern "C"
