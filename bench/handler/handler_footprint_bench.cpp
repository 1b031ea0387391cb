// Footprint of one command-channel handler, created per connection: construction and
// destruction time, its object size and the memory it commits. For comparison, what one
// kernel-backed event object per command code alone would cost.

#include "controller/ndk_handler.hpp"

#include <Poco/Event.h>
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

long ResidentBytes()
{
    long pages = 0, resident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

template <class Make>
double CommittedPerObject(Make make)
{
    constexpr int kObjects = 8;
    std::vector<decltype(make())> held;
    const long before = ResidentBytes();
    for (int i = 0; i < kObjects; ++i)
        held.push_back(make());
    const long after = ResidentBytes();
    return static_cast<double>(after - before) / kObjects;
}

void BM_HandlerConstructDestroy(benchmark::State& state)
{
    for (auto _ : state) {
        auto handler = std::make_unique<ArvennLink::CNDKHandler>();
        benchmark::DoNotOptimize(handler.get());
    }
    state.counters["object_bytes"] = static_cast<double>(sizeof(ArvennLink::CNDKHandler));
    state.counters["committed_bytes"] =
        CommittedPerObject([] { return std::make_unique<ArvennLink::CNDKHandler>(); });
}
BENCHMARK(BM_HandlerConstructDestroy)->Unit(benchmark::kMicrosecond);

// A connected handler: the dispatch thread starts and is joined again.
void BM_HandlerConnectDisconnect(benchmark::State& state)
{
    auto handler = std::make_unique<ArvennLink::CNDKHandler>();
    for (auto _ : state) {
        handler->OnConnected();
        handler->OnDisconnect(ArvennLink::NDKNormalDisconnection);
    }
}
BENCHMARK(BM_HandlerConnectDisconnect)->Unit(benchmark::kMicrosecond);

void BM_PerCodeEventObjects(benchmark::State& state)
{
    constexpr std::size_t kCodes = ArvennLink::CCodeEvents::kCodeCount;
    for (auto _ : state) {
        std::unique_ptr<Poco::Event[]> events(new Poco::Event[kCodes]);
        benchmark::DoNotOptimize(events.get());
    }
    state.counters["object_bytes"] = static_cast<double>(kCodes * sizeof(Poco::Event));
    state.counters["committed_bytes"] = CommittedPerObject(
        [] { return std::unique_ptr<Poco::Event[]>(new Poco::Event[kCodes]); });
}
BENCHMARK(BM_PerCodeEventObjects)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
