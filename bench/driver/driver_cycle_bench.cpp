// The framework's share of one control period: the per-cycle hook with and without pending events.
#include <benchmark/benchmark.h>
#include <ostrel/motion.hpp>

#include "test_driver.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::drivers;

void on_desired_state(benchmark::State& state) {
    pelorn_test::TestDriver driver {pelorn_test::six_axis_planner()};
    // The argument is 0 or 10, from the registration below; building the driver and adding events
    // happen before the timed loop, so they stay out of the measurement.
    const auto events = static_cast<std::size_t>(state.range(0));
    for (std::size_t i = 0; i < events; ++i) {
        // The condition turns true only past time 1e9, which keeps the events pending instead of
        // firing and changing the load midway.
        driver.add_event(Trigger {[](const std::shared_ptr<Robot>&, double time, const std::vector<double>&,
                                     const Trajectory&) { return time > 1e9; }},
                         Action {[](double) {}});
    }
    const std::vector<double> position {0.1, -0.2, 0.3, 0.0, 0.5, 0.6};
    const std::vector<double> velocity(6, 0.01);
    for (auto _ : state) {
        driver.on_desired_state(position, velocity);
    }
}
BENCHMARK(on_desired_state)->Arg(0)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
