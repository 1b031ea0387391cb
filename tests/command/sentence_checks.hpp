#pragma once

// Checks of the command handler's sentence commands that hold whoever plays the controller.

#include "controller/ndk_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace wire {

// A safety mode sentence that the controller answers with a safety stop: false at once, well
// within the command's own bound; the mode is not stored and the stop is kept.
inline void ExpectSafetyStopEndsTheSentence(ArvennLink::CNDKHandler& handler)
{
    const int stored = handler.GetSafetyMode();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(handler.SendSafetyMode(2, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(handler.GetSafetyMode(), stored);  // nothing stored
    EXPECT_TRUE(handler.GetSafetyStop());
}

} // namespace wire
