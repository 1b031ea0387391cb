/*
 * Answers from the handle's own start flag and keeps no state.
 */
#include "arvenn/realtime_start_flag.hpp"

#include "controller/ndk_handler_udp.hpp"

bool _is_rt_start_acknowledged(ArvennLink::CNDKHandlerUDP* handle) { return handle->GetStart(); }
