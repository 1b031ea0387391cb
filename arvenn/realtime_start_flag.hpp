#pragma once

namespace ArvennLink {
class CNDKHandlerUDP;
}

extern "C" {

// Whether the controller has acknowledged the last start of real-time control on this handle
// (and not since acknowledged a stop). Records dispatched after that acknowledgement were sent
// after the start.
bool _is_rt_start_acknowledged(ArvennLink::CNDKHandlerUDP* handle);
}
