#pragma once

#include "controller/command_records.hpp"

namespace ArvennLink {
class CNDKHandler;
}

// The flat functions that create, open and close the command and monitoring channel; the
// handle is a CNDKHandler.
extern "C" {

ArvennLink::CNDKHandler* _CreateRobotControl();
void _DestroyRobotControl(ArvennLink::CNDKHandler* handle);

bool _OpenConnection(ArvennLink::CNDKHandler* handle, const char* host, unsigned int port);
bool _open_connection(ArvennLink::CNDKHandler* handle, const char* host, unsigned int port);
void _CloseConnection(ArvennLink::CNDKHandler* handle);
bool _close_connection(ArvennLink::CNDKHandler* handle);
bool _GetSystemVersion(ArvennLink::CNDKHandler* handle, ArvennLink::_SYSTEM_VERSION* version);
}
