#pragma once

#include <atomic>

namespace ArvennLink {
class CNDKHandlerUDP;
}

// State shared by every handle of the process.
extern "C" {

// A real-time channel is open in this process; only one may be at a time. Written only by
// _connect_rt_control, _disconnect_rt_control and _destroy_robot_control_udp.
extern std::atomic<bool> OnRTConnection;

// The flange-board version text of the controller that the last TCP connection reached; zero
// padded, not necessarily terminated. Written through SetFlangeBoardVersion, by each open that
// passes the handshake; kept after a disconnect.
extern char FLANGEBOARD_VERSION[32];

// True when FLANGEBOARD_VERSION names a new flange board; false before any connection.
bool CheckNewFlange();
}

namespace ArvennLink {

// Replaces FLANGEBOARD_VERSION with at most 32 characters of text, the rest zero.
void SetFlangeBoardVersion(const char* text);

// Marks the process's one real-time channel as taken by the handle.
void SetRTConnection(CNDKHandlerUDP* handle);
// Releases the channel when the handle is its holder.
void ReleaseRTConnection(CNDKHandlerUDP* handle);

} // namespace ArvennLink
