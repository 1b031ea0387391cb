#pragma once

#include "controller/command_records.hpp"

namespace ArvennLink {
class CNDKHandler;
}

// The flat functions that create, open and close the command and monitoring channel; the
// handle is a CNDKHandler.
//
// Every function but the destroy function needs a valid handle (never null or destroyed) and
// non-null texts. Any thread may call them; opening and closing one handle from two threads at
// once is not supported. Refusals and transport failures are printed on standard output.
extern "C" {

// A new, unconnected handle, owned by the caller until _DestroyRobotControl. Starts no thread.
// Throws what the handler's construction throws (std::bad_alloc).
ArvennLink::CNDKHandler* _CreateRobotControl();
// Closes the channel if open, joins the handle's threads and frees it. Null does nothing.
void _DestroyRobotControl(ArvennLink::CNDKHandler* handle);

// Opens the channel to host:port (the controller listens on 12345): transport connect (1 s at
// most), handshake (5 s at most), system-version query (5 s at most; its answer is not needed).
// An open connection is replaced first ("Already connected : <host>"). True only when the
// connection is still up when the call returns; a failed open closes what it opened, so the
// handle is left unconnected and may be opened again. Blocks up to about 11 s.
bool _OpenConnection(ArvennLink::CNDKHandler* handle, const char* host, unsigned int port);
// The same.
bool _open_connection(ArvennLink::CNDKHandler* handle, const char* host, unsigned int port);
// Closes the channel and joins its threads; afterwards the robot state reads 15 if a connection
// was open, else 3, and commands waiting on the handle end. Does not wait for the controller.
void _CloseConnection(ArvennLink::CNDKHandler* handle);
// The same; always true.
bool _close_connection(ArvennLink::CNDKHandler* handle);
// Queries the controller's nine version texts into `version` (288 bytes); blocks up to 5 s.
// False, `version` untouched, when the channel is down, the send fails or no answer comes in
// time; a connection that drops during the wait gives true with the texts a disconnect leaves.
bool _GetSystemVersion(ArvennLink::CNDKHandler* handle, ArvennLink::_SYSTEM_VERSION* version);
}
