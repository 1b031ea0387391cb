/*
 * Defines the shared outcome and status constants, each a code paired with a message. In both
 * types 1 is the good value and the others are negative. The messages are strings, so the
 * constants are built by dynamic initialisation, and static initialisers in other source files
 * cannot rely on them existing yet.
 */
#include "driver/result.hpp"

namespace ostrel::drivers {

const Result Result::Success {1, "Finished successfully."};
const Result Result::Error {-1, "General error."};
// Codes from -100 down concern the trajectory or the command itself, here -100 to -104.
const Result Result::ErrorStartPositionDeviation {-100, "The start position of the trajectory deviates from the current robot's position."};
const Result Result::ErrorTrajectoryDidNotUpdate {-101, "Failed to calculate the trajectory update."};
const Result Result::ErrorReachGoalTimeout {-102, "Waiting to reach goal position has timed out."};
const Result Result::ErrorCommandAlreadyInProgress {-103, "Another command is already in progress."};
const Result Result::ErrorTrajectoryAborted {-104, "Trajectory was aborted by a stop command."};
// Codes from -200 down concern the controller: -200 is the general case, and -201 to -210 name a
// specific cause.
const Result Result::ErrorController {-200, "General error on the controller"};
const Result Result::ErrorControllerEStopActive {-201, "E-Stop is active on the controller."};
const Result Result::ErrorControllerSafetyViolation {-202, "Safety violation occured on the controller."};
const Result Result::ErrorControllerAlarmActive {-203, "An alarm is active on the controller."};
const Result Result::ErrorControllerNotInAutoMode {-204, "Controller is not in automatic mode."};
const Result Result::ErrorControllerNotInRemoteMode {-205, "Controller not in a remote mode for external control."};
const Result Result::ErrorControllerInHoldState {-206, "Controller is in a hold state."};
const Result Result::ErrorControllerEnableMotors {-207, "The robot's motors are not enabled."};
const Result Result::ErrorControllerProgramStopped {-208, "Controller program stopped unexpectedly."};
const Result Result::ErrorControllerSendingStop {-209, "Failed to send the stop command to the controller."};
const Result Result::ErrorControllerConnection {-210, "No connection to controller."};

// Numbered separately from Result, so a code means something only within its own type: -1 is
// "Enable required" here but the general error there, while the general error here is -4.
const ControllerStatus ControllerStatus::ReadyToMove {1, "Ready to move"};
const ControllerStatus ControllerStatus::EnableRequired {-1, "Enable required"};
const ControllerStatus ControllerStatus::ManualInterventionRequired {-2, "Manual intervention required"};
const ControllerStatus ControllerStatus::Disconnected {-3, "Disconnected"};
const ControllerStatus ControllerStatus::Error {-4, "Error"};

}  // namespace ostrel::drivers
