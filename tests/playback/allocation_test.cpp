// The streaming thread calls TimeScaler::next every 4 ms: once the output state has its size, a call
// must not allocate, through a ramp's end and the end of the trajectory included.
#include <cstdlib>
#include <future>
#include <new>
#include <vector>

#include <gtest/gtest.h>
#include <ostrel/robot.hpp>
#include <ostrel/state.hpp>
#include <ostrel/trajectory.hpp>

#include "driver/time_scaler.hpp"

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (counting) {
        ++allocations;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc {};
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ostrel::drivers {
namespace {

Trajectory six_joint_line(std::size_t samples) {
    Trajectory trajectory {6};
    for (std::size_t k = 0; k < samples; ++k) {
        const double t = static_cast<double>(k) * 0.004;
        trajectory.times.push_back(t);
        trajectory.positions.push_back(std::vector<double>(6, 0.3 * t));
        trajectory.velocities.push_back(std::vector<double>(6, 0.3));
        trajectory.accelerations.push_back(std::vector<double>(6, 0.0));
    }
    trajectory.duration = trajectory.times.back();
    return trajectory;
}

// Calls `next` `calls` times, or until a few calls after the trajectory has been played out.
std::size_t allocations_of_next(TimeScaler& scaler, State& out, int calls) {
    allocations = 0;
    counting = true;
    int after_end = 0;
    for (int k = 0; k < calls && after_end < 3; ++k) {
        if (scaler.next(out) == TimeScaler::PlayedOut) {
            ++after_end;
        }
    }
    counting = false;
    return allocations;
}

TEST(TimeScalerAllocation, NextAllocatesNothingOnceTheStateHasItsSize) {
    for (const bool limited : {false, true}) {
        const auto trajectory = six_joint_line(100);
        TimeScaler scaler {0.004};
        ASSERT_TRUE(scaler.set_trajectory(&trajectory));
        if (limited) {
            scaler.set_tcp_velocity_constraint(TcpVelocityConstraint {RobotArm::generic_six_axis("arm"), 0.1, true});
        }
        State out;
        scaler.next(out);
        // A ramp that ends inside, and one that the end of the trajectory cuts short.
        const auto ended = scaler.move_scale_user_linearly_to_and_watch(0.5, 0.1);
        EXPECT_EQ(allocations_of_next(scaler, out, 40), 0u) << (limited ? "with" : "without") << " a TCP limit";
        EXPECT_EQ(ended.wait_for(std::chrono::seconds {0}), std::future_status::ready);
        const auto cut = scaler.move_scale_user_linearly_to_and_watch(0.0, 100.0);
        EXPECT_EQ(allocations_of_next(scaler, out, 100000), 0u) << (limited ? "with" : "without") << " a TCP limit";
        ASSERT_EQ(cut.wait_for(std::chrono::seconds {0}), std::future_status::ready);
        EXPECT_FALSE(cut.get());
        EXPECT_EQ(scaler.next(out), TimeScaler::PlayedOut);
    }
}

}  // namespace
}  // namespace ostrel::drivers
