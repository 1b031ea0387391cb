/*
 * Checks how the flange board version text is stored and how the new-flange test reads it. The
 * text is shared by the whole process and outlives a test, so the all-zero check must come before
 * anything sets it.
 */
#include "controller/process_state.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(ProcessState, NewFlangeIsTheThirdAndFourthCharacter)
{
    // All zero before any connection.
    EXPECT_FALSE(CheckNewFlange());
    struct Case {
        std::string text;
        bool expected;
    };
    const Case cases[] = {
        {"FB12", true},  {"FB02", true},  {"FB19", true},  {"FB22", false}, {"FB11", false},
        {"FB1", false},  {"FB1\x80", false}, {"", false},   {"xx0z", true},
    };
    for (const auto& c : cases) {
        ArvennLink::SetFlangeBoardVersion(c.text.c_str());
        EXPECT_EQ(CheckNewFlange(), c.expected) << c.text;
    }
}

TEST(ProcessState, FlangeBoardVersionKeepsAtMost32Characters)
{
    const std::string longText(40, 'a');
    ArvennLink::SetFlangeBoardVersion(longText.c_str());
    EXPECT_EQ(std::string(FLANGEBOARD_VERSION, 32), std::string(32, 'a'));
    // A shorter text must also clear the old tail: "ab" after 32 letters leaves 30 zero bytes.
    ArvennLink::SetFlangeBoardVersion("ab");
    EXPECT_EQ(std::string(FLANGEBOARD_VERSION, 32), std::string("ab") + std::string(30, '\0'));
}
