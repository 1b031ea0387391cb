#pragma once

// The emulator's insides: one thread runs a poll loop over the listening socket, the command
// connections, the real-time socket and the timers; every socket is non-blocking, so no send
// or receive can hold the loop. All state is guarded by one mutex, which the loop releases
// only while it polls and while it prints.

#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arvenn/emulator/controller.hpp"
#include "frame.hpp"
#include "reassembler.hpp"
#include "records.hpp"
#include "simulated_robot.hpp"

namespace arvenn::emulator {

struct Controller::Impl {
    explicit Impl(Options o);

    // One TCP client of the command channel.
    struct Session {
        int fd = -1;
        std::string address;  // the client's address text, the handshake key
        std::uint16_t port = 0;
        std::string peer;     // "address:port"
        Clock::time_point accepted;  // the handshake is due within options.handshake_timeout
        bool identified = false;
        std::uint8_t id = 0;
        bool closing = false;
        std::vector<std::uint8_t> in, out;
        wire::Reassembler joiner;
    };

    // The client of the real-time channel, known from its connect command.
    struct RealtimeClient {
        sockaddr_in address{};
        std::string peer;
        std::uint8_t id = 0;
        wire::Reassembler joiner;
        Clock::time_point last_heard;
    };

    Options options;
    std::mutex lifecycle;  // start and stop, one at a time
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::thread thread;
    bool running = false;
    bool stop_requested = false;
    std::string bound_address;
    int listen_fd = -1, udp_fd = -1, wake_fd = -1;

    // What arrived.
    std::deque<Packet> log;
    std::size_t log_bytes = 0;  // footprint() of every packet in the log
    std::uint64_t next_sequence = 0;
    std::map<std::uint16_t, std::size_t> code_counts;
    Counters counters;
    std::vector<std::string> lines;  // printed once the mutex is released

    // The simulated world.
    SimulatedRobot robot;
    int reported_state = -1;
    std::optional<Clock::time_point> servo_on_due;
    std::array<std::uint8_t, records::kMonitoringSize> monitoring{};
    std::array<std::uint8_t, records::kControlBoxIoSize> control_box_io{};
    std::array<std::uint8_t, records::kMonitoringExSize> monitoring_ex{};
    std::array<std::uint8_t, records::kControlBoxIoExSize> control_box_io_ex{};
    std::vector<std::pair<std::string, std::uint16_t>> modbus;
    std::map<std::pair<int, int>, int> analog_modes;
    int safety_mode = -1, safety_event = -1;  // -1 until a client sets them
    std::string tool_name;
    std::array<std::uint8_t, 60> payload_record{};
    std::uint8_t robot_system = 0;

    // Faults.
    bool silent_command = false, silent_realtime = false;
    bool refuse_handshake = false, servo_on_allowed = true, safety_stop_on_sentences = false;
    double drop_outgoing = 0.0, drop_incoming = 0.0;
    struct DropRule {
        Direction direction;
        std::uint16_t code;
        std::uint16_t acknowledged;  // 201 only; 0: any
        unsigned left;
    };
    std::vector<DropRule> drop_rules;
    bool monitoring_held = false;
    std::mt19937_64 random{0x5eedu};

    // Command channel.
    std::vector<std::unique_ptr<Session>> sessions;
    std::uint8_t last_id = 0;

    // Real-time channel.
    std::optional<RealtimeClient> realtime;
    bool streaming = false;
    float input_period = 0.0f, output_period = 0.0f;
    std::int32_t loss_count = 0;

    // Timers.
    Clock::time_point last_tick, next_tick, next_monitoring, next_slow, next_state_report;

    // controller.cpp
    void loop();
    void note(std::string line);
    void print_lines(std::unique_lock<std::mutex>& lock);
    void wake();
    std::uint8_t fresh_id();
    void record(Channel channel, const wire::Header& header, const std::uint8_t* payload,
                const std::string& peer);
    static std::size_t footprint(const Packet& p);
    RobotView view() const;
    std::chrono::nanoseconds period() const;
    void on_timers(Clock::time_point now);
    bool chance(double fraction);
    // Whether a drop rule takes this datagram (and uses itself up by one).
    bool drop_by_rule(Direction direction, std::uint16_t code, const std::uint8_t* payload, std::size_t size);

    // command_channel.cpp
    void accept_clients();
    Session& adopt_client(int fd, const sockaddr_in& address);  // a connected, non-blocking socket
    void expire_handshakes(Clock::time_point now);
    std::optional<Clock::time_point> next_handshake_deadline() const;
    void read_session(Session& s);
    void handle_command_packet(Session& s, const wire::Header& h, const std::uint8_t* payload);
    void handle_command(Session& s, std::uint16_t code, const std::vector<std::uint8_t>& m);
    bool handle_sentence(Session& s, std::uint16_t code, const std::vector<std::uint8_t>& m);
    void handle_gpio_output(const std::vector<std::uint8_t>& m);
    void send_command(Session& s, std::uint16_t code, const std::uint8_t* data, std::size_t size);
    void send_command(Session& s, std::uint16_t code, const std::vector<std::uint8_t>& data) {
        send_command(s, code, data.data(), data.size());
    }
    void broadcast(std::uint16_t code, const std::uint8_t* data, std::size_t size);
    void report_state();
    void push_monitoring();
    void push_slow_records();
    void flush_session(Session& s);
    void close_session(Session& s, const std::string& why);

    // realtime_channel.cpp
    void read_datagrams();
    void handle_datagram(const sockaddr_in& from, const std::uint8_t* data, std::size_t size);
    void handle_realtime(const sockaddr_in& from, bool from_client, const wire::Header& h,
                         const std::vector<std::uint8_t>& m);
    bool send_datagram(const sockaddr_in& to, std::uint8_t id, std::uint16_t code,
                       const std::vector<std::uint8_t>& data);
    void send_realtime_record();
};

std::string peer_text(const sockaddr_in& a);

inline void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace arvenn::emulator
