/*
 * Exercises building, sampling, slicing and joining of trajectories whose values reveal where they
 * came from. The helper stores each sample's time in joint 0 and its index in joint 1, so after an
 * operation the positions still tell which source sample was kept, even where the times were
 * shifted. Sizes and exceptions are checked as well, including empty trajectories and differing
 * joint counts.
 */
#include <gtest/gtest.h>

#include <ostrel/trajectory.hpp>

using ostrel::Trajectory;

namespace {

// Samples at the given times; joint 0 holds the time, joint 1 the index.
Trajectory make(const std::vector<double>& times) {
    Trajectory t(2);
    for (std::size_t i = 0; i < times.size(); ++i) {
        t.times.push_back(times[i]);
        t.positions.push_back({times[i], static_cast<double>(i)});
        t.velocities.push_back({1.0, 0.0});
        t.accelerations.push_back({0.0, 0.0});
    }
    // An empty list needs its own case because back() on an empty vector is undefined.
    t.duration = times.empty() ? 0 : times.back();
    return t;
}

}  // namespace

TEST(Trajectory, FrontBackAndInterpolation) {
    const Trajectory t = make({0, 0.5, 1.0});
    EXPECT_EQ(t.size(), 3u);
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(t.front().position, (std::vector<double> {0, 0}));
    EXPECT_EQ(t.back().position, (std::vector<double> {1.0, 2}));
    EXPECT_DOUBLE_EQ(t.back().time, 1.0);
    // 0.75 s lies halfway between sample 1 at 0.5 and sample 2 at 1.0, so the index joint
    // interpolates to 1.5.
    const auto mid = t.state_at(0.75);
    EXPECT_DOUBLE_EQ(mid.position[0], 0.75);
    EXPECT_DOUBLE_EQ(mid.position[1], 1.5);
    // Times outside 0 to 1.0 give the nearest end sample rather than an error.
    EXPECT_EQ(t.state_at(-1).position, t.front().position);
    EXPECT_EQ(t.state_at(7).position, t.back().position);

    const Trajectory empty;
    EXPECT_THROW(empty.front(), std::out_of_range);
    EXPECT_THROW(empty.back(), std::out_of_range);
    EXPECT_THROW(empty.state_at(0), std::out_of_range);
}

TEST(Trajectory, SliceRebasesAndClamps) {
    const Trajectory t = make({0, 0.1, 0.2, 0.3, 0.4});
    struct Case {
        std::size_t first, last;
        std::vector<double> indices;
    };
    // The last index is exclusive: 1 to 3 keeps samples 1 and 2. An end beyond the size is cut to
    // it, and a start at or past the end gives an empty slice.
    for (const Case& c : std::vector<Case> {{1, 3, {1, 2}},
                                           {2, 1000000000, {2, 3, 4}},
                                           {0, 5, {0, 1, 2, 3, 4}},
                                           {4, 9, {4}},
                                           {3, 3, {}},
                                           {7, 9, {}}}) {
        const Trajectory s = t.slice(c.first, c.last);
        ASSERT_EQ(s.size(), c.indices.size()) << c.first << ".." << c.last;
        EXPECT_EQ(s.degrees_of_freedom, 2u);
        for (std::size_t i = 0; i < s.size(); ++i) {
            EXPECT_EQ(s.positions[i][1], c.indices[i]);
            // The index joint leads back to the source sample. For 1 to 3 the second time is 0.2 -
            // 0.1 = 0.1.
            EXPECT_NEAR(s.times[i], t.times[static_cast<std::size_t>(c.indices[i])] - t.times[c.first], 1e-12);
        }
        EXPECT_DOUBLE_EQ(s.duration, s.empty() ? 0.0 : s.times.back());
    }
}

TEST(Trajectory, AppendReplacesTheSharedSampleAndShiftsTimes) {
    Trajectory a = make({0, 0.1, 0.2});
    Trajectory b = make({0, 0.1, 0.2, 0.3});
    b.positions[0][1] = 42;
    a.append(b);
    ASSERT_EQ(a.size(), 6u);  // 3 + 4 - the shared sample
    const std::vector<double> times {0, 0.1, 0.2, 0.3, 0.4, 0.5};
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(a.times[i], times[i], 1e-12);
    EXPECT_EQ(a.positions[2][1], 42);  // other's first sample took the place of the last
    EXPECT_NEAR(a.duration, 0.5, 1e-12);

    // A slice starting later is shifted back onto the end.
    Trajectory c = make({0, 0.1});
    // The slice holds two samples at 0 and 0.1. Its first replaces the sample at 0.1 and its
    // second lands at 0.1 + 0.1 = 0.2, giving three.
    c.append(make({0, 0.1, 0.2, 0.3}).slice(2, 1000000000));
    ASSERT_EQ(c.size(), 3u);
    EXPECT_NEAR(c.times[2], 0.2, 1e-12);

    Trajectory empty;
    empty.append(make({0.5, 0.6}));
    EXPECT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty.degrees_of_freedom, 2u);
    EXPECT_NEAR(empty.times[0], 0, 1e-12);

    Trajectory d = make({0, 0.1});
    d.append(Trajectory(2));
    EXPECT_EQ(d.size(), 2u);
    Trajectory three(3);
    three.times = {0};
    three.positions = three.velocities = three.accelerations = {{0, 0, 0}};
    EXPECT_THROW(d.append(three), std::invalid_argument);
}
