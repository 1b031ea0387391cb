/*
 * Wraps a CNDKHandlerUDP in C-linkage functions: callers pass plain pointers and numbers, which
 * are packed into fixed records and handed to the handle's send methods. Connecting claims a
 * process-wide slot, tested through OnRTConnection, and disconnecting or destroying the handle
 * gives it back. Configuration, start and set-points go through the handle alone and don't look at
 * that slot.
 */
#include "controller/flat_realtime.hpp"

#include "controller/fixed_text.hpp"
#include "controller/ndk_handler_udp.hpp"
#include "controller/process_state.hpp"

#include <cstring>
#include <iostream>
#include <string>

using ArvennLink::CNDKHandlerUDP;

extern "C" {

CNDKHandlerUDP* _create_robot_control_udp()
{
    return new CNDKHandlerUDP();
}

void _destroy_robot_control_udp(CNDKHandlerUDP* handle)
{
    if (handle == nullptr)
        return;
    // Released before the delete, so the process-wide state never refers to a freed handle.
    ArvennLink::ReleaseRTConnection(handle);
    delete handle;
}

bool _connect_rt_control(CNDKHandlerUDP* handle, const char* host, unsigned int port)
{
    if (OnRTConnection.load()) {
        std::cout << "Already connected" << std::endl;
        return false;
    }
    if (!handle->OpenConnection(std::string(host), port))
        return false;
    const bool identified = handle->SendConnectRTCommand();
    // Claimed even when identification failed, because the socket is open by now. After such a
    // false result, disconnect or destroy the handle before connecting again.
    ArvennLink::SetRTConnection(handle);
    return identified;
}

bool _disconnect_rt_control(CNDKHandlerUDP* handle)
{
    // Sent first because it needs the open channel; the result is kept so that a failed send still
    // closes and releases.
    const bool sent = handle->SendDisconnectRTCommand();
    handle->CloseConnection();
    ArvennLink::ReleaseRTConnection(handle);
    return sent;
}

bool _is_rt_connected(CNDKHandlerUDP* handle)
{
    // Asks this handle, not OnRTConnection, which another handle may have set.
    return handle->IsRTConnected();
}

bool _set_rt_control_input(CNDKHandlerUDP* handle, const char* version, float period, int lossCount)
{
    ArvennLink::_REALTIME_MONITORING_INPUT_CONFIG config{};
    ArvennLink::CopyFixedText(config.version, version);
    config.period = period;
    config.loss_count = lossCount;
    return handle->SendSetRTControlInputCommand(&config);
}

bool _set_rt_control_output(CNDKHandlerUDP* handle, const char* version, float period, int)
{
    // The controller takes no loss count for the stream it sends.
    ArvennLink::_REALTIME_MONITORING_OUTPUT_CONFIG config{};
    ArvennLink::CopyFixedText(config.version, version);
    config.period = period;
    return handle->SendSetRTControlOutputCommand(&config);
}

bool _start_rt_control(CNDKHandlerUDP* handle)
{
    return handle->SendStartRTControlCommand();
}

bool _stop_rt_control(CNDKHandlerUDP* handle)
{
    return handle->SendStopRTControlCommand();
}

ArvennLink::_RT_OUTPUT_SAMPLE* _read_data_rt(CNDKHandlerUDP* handle)
{
    return handle->SendReadDataRTCommand();
}

bool _servoj_rt(CNDKHandlerUDP* handle, const float* position, const float* velocity,
                const float* acceleration, float time)
{
    ArvennLink::_MOVE_SERVOJ command;
    // The size comes from the record's array, not the pointer: six floats, 24 bytes, so each
    // caller array must hold at least six values.
    std::memcpy(command.position, position, sizeof command.position);
    std::memcpy(command.velocity, velocity, sizeof command.velocity);
    std::memcpy(command.acceleration, acceleration, sizeof command.acceleration);
    command.time = time;
    return handle->SendMoveServoJRTCommand(&command);
}

bool _speedj_rt(CNDKHandlerUDP* handle, const float* velocity, const float* acceleration, float time)
{
    ArvennLink::_MOVE_SPEEDJ command;
    std::memcpy(command.velocity, velocity, sizeof command.velocity);
    std::memcpy(command.acceleration, acceleration, sizeof command.acceleration);
    command.time = time;
    return handle->SendMoveSpeedJRTCommand(&command);
}

} // extern "C"
