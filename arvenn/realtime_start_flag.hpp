#pragma once

namespace ArvennLink {
class CNDKHandlerUDP;
}

namespace ostrel::drivers {

// The streaming thread's own view of the handle, used only inside the library.
//
// Whether the controller has acknowledged the last start of real-time control on this handle, or
// sent a record since (and not since seen a stop or a disconnect).
[[gnu::visibility("hidden")]] bool is_rt_start_acknowledged(ArvennLink::CNDKHandlerUDP* handle);
// Sends that start again while it is unacknowledged: true when it was sent.
[[gnu::visibility("hidden")]] bool resend_rt_start(ArvennLink::CNDKHandlerUDP* handle);

}  // namespace ostrel::drivers
