#pragma once
#include <string>

#include <ostrel/error.hpp>

namespace ostrel::drivers {

// The outcome of every driver command: a code and its message. Compare codes; only Success (1)
// is positive. The constants exist from library load on; no operation produces
// ErrorStartPositionDeviation, ErrorReachGoalTimeout, ErrorCommandAlreadyInProgress,
// ErrorControllerAlarmActive, ErrorControllerNotInRemoteMode, ErrorControllerInHoldState,
// ErrorControllerProgramStopped or ErrorControllerSendingStop.
struct Result : public utils::ReturnCode {
    Result(int code, std::string message) : utils::ReturnCode {code, std::move(message)} {}

    static const Result Success;
    static const Result Error;
    static const Result ErrorStartPositionDeviation;
    static const Result ErrorTrajectoryDidNotUpdate;
    static const Result ErrorReachGoalTimeout;
    static const Result ErrorCommandAlreadyInProgress;
    static const Result ErrorTrajectoryAborted;
    static const Result ErrorController;
    static const Result ErrorControllerEStopActive;
    static const Result ErrorControllerSafetyViolation;
    static const Result ErrorControllerAlarmActive;
    static const Result ErrorControllerNotInAutoMode;
    static const Result ErrorControllerNotInRemoteMode;
    static const Result ErrorControllerInHoldState;
    static const Result ErrorControllerEnableMotors;
    static const Result ErrorControllerProgramStopped;
    static const Result ErrorControllerSendingStop;
    static const Result ErrorControllerConnection;
};

// Whether the controller is ready to take motions (get_controller_status).
struct ControllerStatus : public utils::ReturnCode {
    ControllerStatus(int code, std::string message) : utils::ReturnCode {code, std::move(message)} {}

    static const ControllerStatus ReadyToMove;
    static const ControllerStatus EnableRequired;
    static const ControllerStatus ManualInterventionRequired;
    static const ControllerStatus Disconnected;
    static const ControllerStatus Error;
};

}  // namespace ostrel::drivers
