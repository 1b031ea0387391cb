#pragma once

// An emulated Arvenn robot controller: the controller's side of the TCP command channel (port
// 12345) and of the UDP real-time channel (port 12347) on one local address, with a simulated
// six-joint robot behind them. Tests read back what arrived and inject faults; every wait in
// this interface takes a time-out.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace arvenn::emulator {

inline constexpr std::uint16_t kCommandPort = 12345;
inline constexpr std::uint16_t kRealtimePort = 12347;

enum class Channel { Command, Realtime };
// Which way a real-time datagram travels: to the controller (as the emulator receives it) or
// from it (as the emulator would send it).
enum class Direction { ToController, FromController };

using Clock = std::chrono::steady_clock;
using Joints = std::array<double, 6>;  // degrees (or degrees per second), controller order

// One packet as it arrived, before any check of its contents.
struct Packet {
    std::uint64_t sequence = 0;  // arrival order over both channels, from 0
    Channel channel = Channel::Command;
    std::uint16_t code = 0;
    std::uint8_t connection_id = 0;
    std::uint8_t fragment_count = 0;
    std::uint8_t fragment_index = 0;
    std::vector<std::uint8_t> payload;
    Clock::time_point arrival;
    std::string peer;  // "address:port" of the sender
};

// Input the emulator refused. A refused packet is still recorded when its header was readable.
struct Counters {
    std::uint64_t bad_frames = 0;          // header length, fragment numbering, reserved byte
    std::uint64_t bad_payloads = 0;        // wrong size or value for its code
    std::uint64_t bad_sentences = 0;       // sentence framing, Base64, inner code or CRC-32
    std::uint64_t bad_handshakes = 0;      // a handshake that does not prove the client's port
    std::uint64_t wrong_connection_id = 0; // header id other than the one assigned
    std::uint64_t unknown_codes = 0;       // codes this controller does not serve
    std::uint64_t out_of_turn = 0;         // commands before the handshake or the real-time connect
    std::uint64_t dropped_incoming = 0;    // datagrams discarded by the drop fault
    std::uint64_t dropped_outgoing = 0;    // datagrams not sent because of the drop fault
    std::uint64_t overflows = 0;           // connections closed because the client stopped reading

    // Faults in the bytes themselves. Packets with a stale connection id are counted apart: a
    // client legitimately sends them after it dropped its channel (alarm 3014).
    std::uint64_t malformed() const { return bad_frames + bad_payloads + bad_sentences + bad_handshakes; }
};

// The simulated robot as the controller reports it.
struct RobotView {
    Joints position{};  // measured, following error included
    Joints velocity{};
    Joints target{};    // the last servo target
    int state = 3;      // robot state byte
    int control_mode = 0;
    bool servos_on = false;
};

struct Options {
    int dof = 6;                   // 1 to 6; with 5 the fourth wire joint is absent, as on the arm
    Joints initial_position{};     // degrees
    double time_constant = 0.010;  // seconds, the lag of the measured position behind the target
    std::chrono::milliseconds servo_on_delay{100};
    // The nine texts of the version reply; the second is the protocol text, the ninth the
    // flange-board text.
    std::array<std::string, 9> version_texts{"EMU-1.0", "DF20005", "EMU-CTRL-1.0", "EMU-INV-1.0",
                                             "EMU-SAFETY-1.0", "EMU-TP-1.0", "EMU-IO-1.0",
                                             "EMU-OS-1.0", "FB0201"};
    // The oldest packets are forgotten beyond either bound; the bytes count each packet's
    // payload and bookkeeping, so a flood of large packets cannot exhaust the memory.
    std::size_t packet_log_limit = 200000;
    std::size_t packet_log_bytes = 64u << 20;
    // A command connection that has not passed the handshake by then is closed, so that silent
    // connections cannot hold every slot.
    std::chrono::milliseconds handshake_timeout{3000};
    bool verbose = false;                   // a line for every command received
    std::function<void(const std::string&)> log;  // where lines go; none: silent
};

class Controller {
public:
    explicit Controller(Options options = {});
    ~Controller();  // stops
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Listens on TCP 12345 and UDP 12347 of an IPv4 address; throws std::runtime_error when the
    // address is not one or a port cannot be bound.
    void start(const std::string& address);
    // Starts on the first address of the range [first, last] whose ports are free, trying them
    // from a place that differs between processes, and returns it. Every worktree of the
    // project runs every test at once, so a fixed address may be taken by another run.
    std::string start_in_range(const std::string& first, const std::string& last);
    void stop();  // closes every connection; idempotent
    bool running() const;
    std::string address() const;

    // --- What arrived ---------------------------------------------------------------------
    std::vector<Packet> packets() const;
    std::vector<Packet> packets(std::uint16_t code) const;
    std::size_t count(std::uint16_t code) const;  // never forgets, unlike the packet log
    Counters counters() const;
    void clear();  // forgets the packet log, the counts and the counters

    // The first logged packet of the code, waiting for one to arrive.
    std::optional<Packet> wait_for(std::uint16_t code, std::chrono::milliseconds timeout) const;
    // The first packet of the code that arrives after this call.
    std::optional<Packet> wait_for_next(std::uint16_t code, std::chrono::milliseconds timeout) const;
    bool wait_for_count(std::uint16_t code, std::size_t n, std::chrono::milliseconds timeout) const;
    // Polls the predicate (every millisecond, without the emulator's lock) until it holds.
    bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;

    // --- The controller's state -----------------------------------------------------------
    RobotView robot() const;
    bool wait_for_robot_state(int state, std::chrono::milliseconds timeout) const;
    std::size_t command_connections() const;  // TCP clients past the handshake
    bool realtime_connected() const;          // a client sent the real-time connect
    bool streaming() const;                   // the real-time record is being sent
    float input_period() const;               // last real-time configuration, seconds; 0 before
    float output_period() const;
    std::int32_t input_loss_count() const;
    int safety_mode() const;
    int safety_event() const;
    std::string tool_name() const;
    std::array<std::uint8_t, 60> payload_record() const;  // the last payload configuration
    std::uint8_t robot_system() const;

    // --- The simulated world --------------------------------------------------------------
    void set_position(const Joints& degrees);  // the robot stands there, target included
    void set_digital_input(int index, bool value);       // control box, 0 to 15
    void set_analog_input(int index, float value);       // control box, 0 to 4
    void set_tool_digital_input(int index, bool value);  // 0 to 5
    void set_tool_analog_input(int index, float value);  // 0 to 4
    bool digital_output(int index) const;                // control box, 0 to 15
    float analog_output(int index) const;                // control box, 0 to 1
    bool tool_digital_output(int index) const;           // 0 to 5
    std::optional<int> analog_mode(int direction, int channel) const;  // as set by the client
    bool add_modbus_register(const std::string& name, std::uint16_t value);  // at most 100
    std::optional<std::uint16_t> modbus_value(const std::string& name) const;

    // --- Faults ---------------------------------------------------------------------------
    // Robot state byte: 3 and 10 switch the servos off, 1 and 2 on; 5, 6 and 9 make the robot
    // hold. The change is reported on the command channel.
    void set_robot_state(int state);
    // Sends the real-time alarm 6205 with the index; false without a real-time client.
    bool send_alarm(std::uint32_t index);
    void set_silent(Channel channel, bool silent);  // sends nothing at all on that channel
    void close_command_connections();
    void set_refuse_handshake(bool refuse);          // valid handshakes are answered by closing
    void set_servo_on_allowed(bool allowed);         // false: the safe-off reset never succeeds
    void set_following_error(double degrees);        // measured = true position - degrees
    // Fractions (0 to 1) of real-time datagrams dropped, as sent and as received.
    void set_drop_fraction(double outgoing, double incoming = 0.0);
    // Drops exactly the next `count` real-time datagrams of `code` that travel that way, counted
    // in dropped_incoming or dropped_outgoing; a datagram dropped on arrival is neither logged
    // nor acted on. For code 201 a non-zero `acknowledged` drops only the acknowledgements of
    // that command. Rules add up; each is used up by the datagrams it drops.
    void drop_next(Direction direction, std::uint16_t code, unsigned count = 1, std::uint16_t acknowledged = 0);
    // While held, the command channel sends none of its monitoring records (101, 102, 103, 104,
    // 112, 113), pushed or due after the handshake; replies to commands still go out. Released,
    // the pushes resume with the next period.
    void set_monitoring_held(bool held);
    // Well-formed sentence commands are answered with a safety stop (code 245) and not applied.
    void set_safety_stop_on_sentences(bool on);
    // Sends one packet of any code: to every command client past the handshake (also while the
    // monitoring records are held), or to the real-time client. False when there is nobody to
    // send it to.
    bool inject(Channel channel, std::uint16_t code, const std::vector<std::uint8_t>& payload);

    // The insides (emulator/src/controller_impl.hpp), named here so that the emulator's fuzz
    // targets can feed its read paths without the poll loop's thread.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace arvenn::emulator
