#pragma once

#include "controller/realtime_records.hpp"

namespace ArvennLink {
class CNDKHandlerUDP;
}

// The flat functions of the real-time channel; the handle is a CNDKHandlerUDP.
extern "C" {

ArvennLink::CNDKHandlerUDP* _create_robot_control_udp();
void _destroy_robot_control_udp(ArvennLink::CNDKHandlerUDP* handle);

bool _connect_rt_control(ArvennLink::CNDKHandlerUDP* handle, const char* host, unsigned int port);
bool _disconnect_rt_control(ArvennLink::CNDKHandlerUDP* handle);
// Whether the handle's real-time channel still delivers: false once it has closed, also when it
// closed itself (silence while started, a failed send, alarm 3014). While false, the commands
// below report success without sending and the output record keeps its last value.
bool _is_rt_connected(ArvennLink::CNDKHandlerUDP* handle);

bool _set_rt_control_input(ArvennLink::CNDKHandlerUDP* handle, const char* version, float period,
                           int lossCount);
bool _set_rt_control_output(ArvennLink::CNDKHandlerUDP* handle, const char* version, float period,
                            int lossCount);
bool _start_rt_control(ArvennLink::CNDKHandlerUDP* handle);
bool _stop_rt_control(ArvennLink::CNDKHandlerUDP* handle);
ArvennLink::_RT_OUTPUT_SAMPLE* _read_data_rt(ArvennLink::CNDKHandlerUDP* handle);
bool _servoj_rt(ArvennLink::CNDKHandlerUDP* handle, const float* position, const float* velocity,
                const float* acceleration, float time);
bool _speedj_rt(ArvennLink::CNDKHandlerUDP* handle, const float* velocity, const float* acceleration,
                float time);
}
