/*
 * Feeds python_version_matches a table of runtime strings against the built series "3.12";
 * "3.120.1" is there because a bare prefix comparison would accept it, and an empty string must
 * not match.
 */
#include <gtest/gtest.h>

#include "binding/version_check.hpp"

using pelorn::binding::python_version_matches;

TEST(PythonVersionCheck, AcceptsOnlyTheSeriesTheModuleWasBuiltFor) {
    const struct {
        const char* runtime;
        bool matches;
    } cases[] = {
        {"3.12.0 (main, Oct  2 2023, 12:00:00) [GCC 12.2.0]", true},
        {"3.12.11+ (heads/3.12:abc)", true},
        {"3.12", true},
        {"3.120.1", false},
        {"3.13.0", false},
        {"3.11.9", false},
        {"3.1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(python_version_matches("3.12", c.runtime), c.matches) << c.runtime;
    }
}
