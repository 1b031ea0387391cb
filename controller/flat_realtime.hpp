#pragma once

#include "controller/realtime_records.hpp"

namespace ArvennLink {
class CNDKHandlerUDP;
}

// The flat functions of the real-time channel; the handle is a CNDKHandlerUDP.
//
// Any thread may call them with a valid handle and non-null texts; one handle's records are
// read by one thread at a time. Only one real-time channel may be open in a process. Sends do
// not wait for the controller. Once the channel has closed (disconnected, or closed by itself:
// a second without a datagram while started, a failed send or read, alarm 3014) the commands
// below report success without sending and the output record keeps its last value;
// _is_rt_connected tells. A datagram without bytes is ignored.
extern "C" {

// A new, unconnected handle, owned by the caller. Throws what construction throws.
ArvennLink::CNDKHandlerUDP* _create_robot_control_udp();
// Closes the channel if open, joins the handle's threads and frees it; releases the process's
// real-time channel when this handle holds it. Null does nothing.
void _destroy_robot_control_udp(ArvennLink::CNDKHandlerUDP* handle);

// Opens the channel to host:port (the controller listens on 12347) from a random local port and
// identifies it, waiting up to 1 s for the controller's answer; heartbeats follow every second.
// True when the controller answered. Refused with "Already connected" and false while any
// handle of the process holds the channel; false, the channel not taken, when the socket cannot
// be opened.
bool _connect_rt_control(ArvennLink::CNDKHandlerUDP* handle, const char* host, unsigned int port);
// Sends the disconnect command, closes the channel whatever it answered, joins its threads and
// releases the process's channel; answers whether the command was sent. Never skipped, also
// when the channel already closed itself: _is_rt_connected is false from then on.
bool _disconnect_rt_control(ArvennLink::CNDKHandlerUDP* handle);
// Whether the handle's real-time channel still delivers: false once it has closed, also when it
// closed itself (silence while started, a failed send, alarm 3014). While false, the commands
// below report success without sending and the output record keeps its last value.
bool _is_rt_connected(ArvennLink::CNDKHandlerUDP* handle);

// Configures the stream the controller receives (version text of at most 32 characters, period
// in seconds, loss count).
bool _set_rt_control_input(ArvennLink::CNDKHandlerUDP* handle, const char* version, float period,
                           int lossCount);
// Configures the stream the controller sends; the loss count is not sent.
bool _set_rt_control_output(ArvennLink::CNDKHandlerUDP* handle, const char* version, float period,
                            int lossCount);
// Starts and stops real-time control; a start while started prints "RTControl is already
// started", a stop while stopped "RTControl is already stopped", and both then give false.
bool _start_rt_control(ArvennLink::CNDKHandlerUDP* handle);
bool _stop_rt_control(ArvennLink::CNDKHandlerUDP* handle);
// A consistent copy of the latest real-time output record, owned by the handle and valid until
// the next call on it. Sends nothing; does not block.
ArvennLink::_RT_OUTPUT_SAMPLE* _read_data_rt(ArvennLink::CNDKHandlerUDP* handle);
// One servo set-point: six joint positions (degrees), velocities and accelerations, and the time
// the controller takes to reach it (seconds).
bool _servoj_rt(ArvennLink::CNDKHandlerUDP* handle, const float* position, const float* velocity,
                const float* acceleration, float time);
// One joint speed set-point: six velocities (degrees per second), accelerations and the time.
bool _speedj_rt(ArvennLink::CNDKHandlerUDP* handle, const float* velocity, const float* acceleration,
                float time);
}
