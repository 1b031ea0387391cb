/*
 * Passes each call straight to the handle, which must not be null; the header only
 * forward-declares its class.
 */
#include "arvenn/realtime_start_flag.hpp"

#include "controller/ndk_handler_udp.hpp"

namespace ostrel::drivers {

bool is_rt_start_acknowledged(ArvennLink::CNDKHandlerUDP* handle) { return handle->IsRTStartAcknowledged(); }

bool resend_rt_start(ArvennLink::CNDKHandlerUDP* handle) { return handle->ResendStartRTControlCommand(); }

}  // namespace ostrel::drivers
