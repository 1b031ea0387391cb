#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <ostrel/robot.hpp>
#include <ostrel/trajectory.hpp>

namespace ostrel::drivers {

// A condition on the playback, evaluated once per control period on the streaming thread with
// the driver's robot, the playback time (s), the desired joint position of the period (the
// driver's joints) and the trajectory being played. Must not block; may throw (the event is then
// dropped and logged).
struct Trigger {
    using Function = std::function<bool(const std::shared_ptr<Robot>& robot, double time,
                                        const std::vector<double>& position, const Trajectory& trajectory)>;

    // A number derived from the playback; compared with a number it gives a Trigger.
    struct Value {
        using Function = std::function<double(const std::shared_ptr<Robot>& robot, double time,
                                              const std::vector<double>& position, const Trajectory& trajectory)>;
        Function function;

        // The comparisons are built by the Python module.
        Trigger operator>(double x) const;
        Trigger operator>=(double x) const;
        Trigger operator<(double x) const;
        Trigger operator<=(double x) const;
    };

    Function function;

    // The builders are compiled into the Python module; the library only evaluates triggers.
    static Value Time();
    static Value TimeToGoal();
    static Value JointPosition(std::size_t dof);
    static Value TCPPosition(std::size_t axis);
    Trigger operator&&(const Trigger& other) const;
    Trigger operator||(const Trigger& other) const;
};

// What runs once when its trigger first holds, on the streaming thread; receives the playback
// time. It delays that period's set-point for as long as it runs.
struct Action {
    std::function<void(double time)> function;
};

}  // namespace ostrel::drivers
