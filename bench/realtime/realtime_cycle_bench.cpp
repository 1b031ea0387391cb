// What one control period costs the streaming thread in the real-time channel: the record read
// and the servo command, against the controller emulator on loopback with real-time control
// started and the record arriving every 4 ms.

#include "controller/flat_realtime.hpp"
#include "controller/ndk_handler_udp.hpp"

#include <arvenn/emulator/controller.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace {

struct Started {
    Started()
    {
        emulator.start("127.50.9.1");
        rt = _create_robot_control_udp();
        _connect_rt_control(rt, "127.50.9.1", 12347);
        _set_rt_control_input(rt, "v1.0", 0.004f, 2147483647);
        _set_rt_control_output(rt, "v1.0", 0.004f, 1);
        _start_rt_control(rt);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~Started()
    {
        _stop_rt_control(rt);
        _disconnect_rt_control(rt);
        _destroy_robot_control_udp(rt);
        emulator.stop();
    }
    arvenn::emulator::Controller emulator;
    ArvennLink::CNDKHandlerUDP* rt = nullptr;
};

Started& Channel()
{
    static Started started;
    return started;
}

void BM_ReadRecord(benchmark::State& state)
{
    auto* rt = Channel().rt;
    for (auto _ : state)
        benchmark::DoNotOptimize(_read_data_rt(rt)->actual_joint_position[0]);
}
BENCHMARK(BM_ReadRecord);

void BM_ServoCommand(benchmark::State& state)
{
    auto* rt = Channel().rt;
    float q[6] = {}, zero[6] = {};
    for (auto _ : state) {
        q[0] += 1e-6f;
        benchmark::DoNotOptimize(_servoj_rt(rt, q, zero, zero, 0.06f));
    }
}
BENCHMARK(BM_ServoCommand);

// One period as the streaming thread spends it: read, then send.
void BM_Cycle(benchmark::State& state)
{
    auto* rt = Channel().rt;
    float q[6] = {}, zero[6] = {};
    for (auto _ : state) {
        q[0] = _read_data_rt(rt)->actual_joint_position[0] + 1e-3f;
        benchmark::DoNotOptimize(_servoj_rt(rt, q, zero, zero, 0.06f));
    }
}
BENCHMARK(BM_Cycle);

} // namespace

BENCHMARK_MAIN();
