// Drives an emulated Arvenn arm with an installed pelorn: starts the controller emulator,
// connects, enables, moves to a joint goal that the planner plans, and prints the result.
// Usage: pelorn-consumer [ADDRESS]  (a loopback address, 127.0.0.1 by default)

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <arvenn/arvenn_driver.hpp>
#include <arvenn/emulator/controller.hpp>
#include <ostrel/planner.hpp>
#include <ostrel/robot.hpp>

int main(int argc, char** argv) {
    using ostrel::drivers::Result;
    const std::string address = argc > 1 ? argv[1] : "127.0.0.1";

    arvenn::emulator::Controller controller;
    controller.start(address);

    auto arm = ostrel::RobotArm::generic_six_axis("arm");
    auto planner = std::make_shared<ostrel::Planner>(std::make_shared<ostrel::Environment>(arm), 0.004);

    Result result = Result::Error;
    try {
        ostrel::drivers::ArvennDriver driver(planner, address);  // connects, or throws
        const Result enabled = driver.enable();
        std::printf("enable: %d %s\n", enabled.code, enabled.message.c_str());
        if (enabled.code == Result::Success.code) {
            const std::vector<double> goal {0.3, -0.2, 0.4, 0.0, 0.5, 0.1};
            result = driver.move_to(goal, false);
            std::printf("move_to: %d %s\n", result.code, result.message.c_str());
        }
        driver.disconnect();
    } catch (const std::exception& error) {
        std::printf("failed: %s\n", error.what());
    }
    controller.stop();
    return result.code == Result::Success.code ? 0 : 1;
}
