/*
 * Pins the codes and texts that users of the driver see. The Result constants are compared with a
 * table, the ControllerStatus constants one by one, and the text of OstrelError is checked both
 * for an error built here and for one that a driver's constructor throws.
 */
#include <gtest/gtest.h>

#include "driver/result.hpp"
#include "test_driver.hpp"

using ostrel::drivers::ControllerStatus;
using ostrel::drivers::Result;

TEST(Result, ConstantsCarryTheirCodesAndTextsByteForByte) {
    // The table holds pointers, so the comparison reads the constants themselves and not copies. A
    // constant without a row here goes unchecked.
    const std::pair<const Result*, std::pair<int, const char*>> table[] = {
        {&Result::Success, {1, "Finished successfully."}},
        {&Result::Error, {-1, "General error."}},
        {&Result::ErrorStartPositionDeviation, {-100, "The start position of the trajectory deviates from the current robot's position."}},
        {&Result::ErrorTrajectoryDidNotUpdate, {-101, "Failed to calculate the trajectory update."}},
        {&Result::ErrorReachGoalTimeout, {-102, "Waiting to reach goal position has timed out."}},
        {&Result::ErrorCommandAlreadyInProgress, {-103, "Another command is already in progress."}},
        {&Result::ErrorTrajectoryAborted, {-104, "Trajectory was aborted by a stop command."}},
        {&Result::ErrorController, {-200, "General error on the controller"}},
        {&Result::ErrorControllerEStopActive, {-201, "E-Stop is active on the controller."}},
        {&Result::ErrorControllerSafetyViolation, {-202, "Safety violation occured on the controller."}},
        {&Result::ErrorControllerAlarmActive, {-203, "An alarm is active on the controller."}},
        {&Result::ErrorControllerNotInAutoMode, {-204, "Controller is not in automatic mode."}},
        {&Result::ErrorControllerNotInRemoteMode, {-205, "Controller not in a remote mode for external control."}},
        {&Result::ErrorControllerInHoldState, {-206, "Controller is in a hold state."}},
        {&Result::ErrorControllerEnableMotors, {-207, "The robot's motors are not enabled."}},
        {&Result::ErrorControllerProgramStopped, {-208, "Controller program stopped unexpectedly."}},
        {&Result::ErrorControllerSendingStop, {-209, "Failed to send the stop command to the controller."}},
        {&Result::ErrorControllerConnection, {-210, "No connection to controller."}},
    };
    for (const auto& [result, expected] : table) {
        EXPECT_EQ(result->code, expected.first);
        EXPECT_EQ(result->message, expected.second);
    }
}

TEST(ControllerStatus, ConstantsAreDistinctFromResults) {
    EXPECT_EQ(ControllerStatus::ReadyToMove.code, 1);
    EXPECT_EQ(ControllerStatus::ReadyToMove.message, "Ready to move");
    EXPECT_EQ(ControllerStatus::EnableRequired.message, "Enable required");
    EXPECT_EQ(ControllerStatus::ManualInterventionRequired.code, -2);
    EXPECT_EQ(ControllerStatus::ManualInterventionRequired.message, "Manual intervention required");
    EXPECT_EQ(ControllerStatus::Disconnected.code, -3);
    EXPECT_EQ(ControllerStatus::Disconnected.message, "Disconnected");
    EXPECT_EQ(ControllerStatus::Error.code, -4);
    EXPECT_EQ(ControllerStatus::Error.message, "Error");
    // Both types have a constant called Error, -4 here and -1 in Result, so a bare code still
    // tells the two apart.
    EXPECT_NE(ControllerStatus::Error.code, Result::Error.code);
}

// Made here, or thrown by a driver's construction as its refusal: the tag and the message framed
// in newlines.
TEST(OstrelError, TextFramesTagAndMessageWithNewlines) {
    // The lambda runs at once, so that a const can be initialised from a caught exception.
    // Returning the reference by value copies the error, and the copy outlives the handler.
    const ostrel::OstrelError refusal = [] {
        try {
            // The temporary exists only for its constructor, which is expected to throw on the
            // null planner.
            pelorn_test::TestDriver {nullptr};
        } catch (const ostrel::OstrelError& error) {
            return error;
        }
        // Reached only when nothing was thrown. The tag "none" then fails the comparisons below,
        // so a missing refusal shows up as an ordinary test failure.
        return ostrel::OstrelError("none", "constructed");
    }();
    const struct {
        ostrel::OstrelError error;
        const char* tag;
        const char* message;
        const char* what;
    } cases[] = {
        {ostrel::OstrelError("driver", "Could not connect to the robot."), "driver", "Could not connect to the robot.",
         "\n[ostrel.exception.driver]\n\tCould not connect to the robot.\n"},
        {refusal, "driver", "A planner and environment are required to instantiate the driver.",
         "\n[ostrel.exception.driver]\n\tA planner and environment are required to instantiate the driver.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_STREQ(c.error.what(), c.what);
        EXPECT_EQ(c.error.tag, c.tag);
        EXPECT_EQ(c.error.message, c.message);
        // Reads the text as a handler for std::runtime_error would. The framing has to be there as
        // well, beginning with its newline, and not only through the derived type.
        const std::runtime_error& base = c.error;
        EXPECT_EQ(std::string(base.what()).front(), '\n');
    }
}
