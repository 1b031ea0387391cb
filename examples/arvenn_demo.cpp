// Drives an emulated Arvenn arm end to end: connect, enable, move, play at half speed with a pause
// and a resume, blend into another motion, fast stop; then what the controller received.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <arvenn/emulator/controller.hpp>
#include <ostrel/planner.hpp>
#include <ostrel/robot.hpp>

#include "arvenn/arvenn_driver.hpp"

using namespace std::chrono_literals;
using ostrel::drivers::ArvennDriver;
using ostrel::drivers::Result;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Prints one table row. The time is read in here, after the arguments have been evaluated, so a
// blocking call passed as the result is included in its own duration.
void report(const char* step, const Result& result, Clock::time_point start) {
    std::printf("%-34s %-5d %-44s %7.3f s\n", step, result.code, result.message.c_str(), seconds_since(start));
}

// Turns the planner's result, either a trajectory or an error, into a plain return value or an
// exception. Nothing in main catches it, so a failed plan ends the demo.
ostrel::Trajectory plan(const ostrel::Planner& planner, const std::shared_ptr<ostrel::Robot>& arm,
                        const std::vector<double>& start, const std::vector<double>& goal) {
    const auto planned = planner.plan(ostrel::Motion("demo", arm, start, goal));
    if (const auto* error = std::get_if<ostrel::PlanningError>(&planned)) {
        throw std::runtime_error("planning failed: " + error->message);
    }
    return std::get<ostrel::Trajectory>(planned);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string address = argc > 1 ? argv[1] : "127.0.0.1";

    arvenn::emulator::Controller controller;
    // The emulator must be listening before the driver is created below, as the driver is asked
    // for its connection straight away.
    controller.start(address);
    std::printf("controller emulator listening on %s (TCP 12345, UDP 12347)\n\n", address.c_str());

    auto arm = ostrel::RobotArm::generic_six_axis("arm");
    // The 0.004 s agrees with the 4000 us that the received stream is measured against at the end.
    auto planner = std::make_shared<ostrel::Planner>(std::make_shared<ostrel::Environment>(arm), 0.004);

    auto start = Clock::now();
    auto driver = std::make_shared<ArvennDriver>(planner, address);
    std::printf("%-34s %-5s %-44s %9s\n", "step", "code", "result", "duration");
    // There is no separate connect call, so this row times the driver's construction.
    report("connect", driver->is_connected() ? Result::Success : Result::ErrorControllerConnection, start);

    start = Clock::now();
    report("enable", driver->enable(), start);

    const std::vector<double> home {0.0, -0.3, 0.6, 0.0, 0.5, 0.0};
    start = Clock::now();
    report("move to a joint goal", driver->move_to(home, false), start);

    // Half speed, paused in the middle; the pause ends the motion where the robot holds, and the
    // resume plays the rest of the same trajectory.
    const std::vector<double> across {1.2, 0.2, 0.9, -0.6, 1.0, 1.5};
    // Planned from the position the driver reports, not from home, so the trajectory begins where
    // the arm really stands.
    const auto trajectory = plan(*planner, arm, driver->get_current_joint_position(), across);
    driver->set_speed(0.5);
    start = Clock::now();
    const auto motion = driver->run_async(trajectory);
    // A trajectory of 2 s takes 4 s at speed 0.5, so sleeping for 2 s lands in the middle.
    std::this_thread::sleep_for(std::chrono::duration<double>(trajectory.duration));  // half way at half speed
    const auto pause_start = Clock::now();
    // Called before motion.get(), which blocks until the motion has ended; the other way round
    // there would be nothing left to pause.
    const bool paused = driver->pause();
    std::printf("%-34s %-5s %-44s %7.3f s\n", "pause", paused ? "true" : "false", "", seconds_since(pause_start));
    report("trajectory at half speed, paused", motion.get(), start);
    std::this_thread::sleep_for(300ms);
    start = Clock::now();
    // The clock is restarted after the 300 ms rest, so the resumed row does not include the
    // standstill.
    const auto resumed = driver->resume_async();

    // Blend into another motion while the resumed one is under way.
    std::this_thread::sleep_for(600ms);
    const std::vector<double> back {-0.4, -0.1, 0.7, 0.3, 0.4, -0.5};
    // Starts at across, where the resumed trajectory would end, not at the arm's present position,
    // since that motion is still running.
    const auto next = plan(*planner, arm, across, back);
    const auto blend_start = Clock::now();
    // The second argument scales with the new motion: 0.6 s for one of 2 s.
    const auto blended = driver->blend_into_async(next, next.duration * 0.3);
    // Waited for only now, because it is the blend that ends this motion early.
    report("resumed trajectory (blended away)", resumed.get(), start);

    // Stop fast before the blended motion arrives.
    std::this_thread::sleep_for(std::chrono::duration<double>(next.duration * 0.5));
    start = Clock::now();
    // Requested before blended.get() for the same reason as the pause: waiting first would let the
    // motion arrive.
    const auto stopped = driver->stop_async(true);
    // Needs its own starting time, as start has been reset for the stop.
    report("blended trajectory (stopped)", blended.get(), blend_start);
    report("fast stop", stopped.get(), start);

    start = Clock::now();
    driver->disconnect();
    // Success is a fixed text here; the row is printed for its duration.
    report("disconnect", Result::Success, start);

    // The real-time stream: servo set-points while moving, zero-speed commands while idle.
    const auto setpoints = controller.packets(6701);
    // Read after the disconnect, when the driver has finished sending, so both lists cover the
    // whole run.
    auto stream = controller.packets(6703);
    stream.insert(stream.end(), setpoints.begin(), setpoints.end());
    // The two lists were joined end to end; sorting by sequence puts them back in the order
    // received, without which the differences below would jump back and forth in time.
    std::sort(stream.begin(), stream.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    std::vector<double> periods;
    // Starts at the second packet, so a stream of none or one gives no periods and the statistics
    // are skipped.
    for (std::size_t i = 1; i < stream.size(); ++i) {
        periods.push_back(std::chrono::duration<double, std::micro>(stream[i].arrival - stream[i - 1].arrival).count());
    }
    // Sorted for the median, the element at size / 2; of four periods that is the third smallest.
    std::sort(periods.begin(), periods.end());
    std::printf("\nset-points received by the controller: %zu servo set-points and %zu zero-speed commands\n",
                setpoints.size(), stream.size() - setpoints.size());
    if (!periods.empty()) {
        double largest = 0;
        for (const double p : periods) {
            // Early and late packets count alike: periods of 3900 and 4250 us give a largest
            // deviation of 250 us.
            largest = std::max(largest, std::abs(p - 4000.0));
        }
        std::printf("period of the real-time stream: median %.1f us, largest deviation from 4000 us %.1f us\n",
                    periods[periods.size() / 2], largest);
    }
    std::printf("malformed packets seen by the controller: %llu\n",
                static_cast<unsigned long long>(controller.counters().malformed()));
    controller.stop();
    return 0;
}
