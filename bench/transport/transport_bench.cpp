/*
 * Times three stages of the controller link: framing a payload into packets, cutting received
 * bytes back into packets, and sending a framed payload over a real UDP socket. The first two work
 * in memory alone, so comparing the first with the last shows the share of the socket.
 */
#include "controller/packet_assembler.hpp"
#include "controller/packet_splitter.hpp"
#include "controller/socket/ndk_client_udp.hpp"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

// A servo command's size: framing it is on the streaming thread's path every 4 ms.
void BM_SplitServoCommand(benchmark::State& state) {
    char payload[52] = {};
    long bytes = 0;
    for (auto _ : state) {
        // The callback takes the place of a socket: it counts the bytes and reports success.
        ArvennLink::SplitPacket(6701, payload, sizeof payload, 7, [&](const char* p, long n) {
            benchmark::DoNotOptimize(p);
            bytes += n;
            return true;
        });
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_SplitServoCommand);

// Received chunks of 4096 bytes holding monitoring-sized packets, cut and merged.
void BM_AssembleChunks(benchmark::State& state) {
    ArvennLink::CPacketAssembler assembler;
    std::string chunk;
    // Seven packets fit, 7 * 525 = 3675 bytes; an eighth would need 4200.
    while (chunk.size() + 525 <= 4096) {
        std::string p(525, 'm');
        const std::uint16_t length = 525, code = 101;
        // The length at offset 0 counts the whole packet, header included. Both numbers are copied
        // in the host's byte order.
        std::memcpy(&p[0], &length, 2);
        p[2] = 1;
        p[3] = 1;
        std::memcpy(&p[5], &code, 2);
        chunk += p;
    }
    std::string rest(4096 - chunk.size(), '\0');
    for (auto _ : state) {
        assembler.Append(chunk.data(), static_cast<long>(chunk.size()));
        // Runs until no packet is left, so one chunk is used up before the next is appended.
        while (assembler.GetPacket()) {
            assembler.MergePacket(assembler.CurrentHeader());
            assembler.CleanPacket(assembler.CurrentHeader());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_AssembleChunks);

class Sink : public ArvennLink::CNDKClientUDP {
public:
    // Receiving has to end here and not in the base destructor, since by then the overrides below
    // no longer exist for a receive thread to call.
    ~Sink() override {
        if (IsConnected()) CloseConnection();
        WaitForReceiveThreads();
    }

protected:
    void OnConnected() override {}
    void OnMessage(ArvennLink::CNDKMessage&) override {}
    void OnDisconnect(ArvennLink::NDKClientDisconnectionUDP) override {}
};

// One framed servo command out through the UDP transport on loopback.
void BM_UdpSendServoCommand(benchmark::State& state) {
    Poco::Net::DatagramSocket peer(Poco::Net::SocketAddress("127.30.2.1", 0));
    Sink client;
    // The peer bound port 0, so the system chose a free port, which is read back here.
    unsigned port = peer.address().port();
    if (!client.OpenConnection("127.30.2.1", port)) {
        state.SkipWithError("no connection");
        return;
    }
    char payload[52] = {};
    char drain[4096];
    for (auto _ : state) {
        ArvennLink::SplitPacket(6701, payload, sizeof payload, 7, [&](const char* p, long n) {
            return client.SendBytesToServer(p, n);
        });
        state.PauseTiming();
        // Takes the datagram out again so that the peer's receive buffer does not fill up over
        // many iterations.
        peer.receiveBytes(drain, sizeof drain);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_UdpSendServoCommand);

}  // namespace
