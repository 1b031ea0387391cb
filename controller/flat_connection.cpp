#include "controller/flat_connection.hpp"

#include "controller/ndk_handler.hpp"
#include "controller/process_state.hpp"

#include <cstring>
#include <iostream>
#include <string>

using ArvennLink::CNDKHandler;

namespace {

// A failed open leaves nothing open behind it: no connection, no dispatch thread. The close
// also waits for a disconnect that the transport's receive thread may have under way, so that
// the handle reads disconnected once the open has answered.
bool FailOpen(CNDKHandler* handle)
{
    if (handle->IsConnected())
        handle->CloseConnection();
    return false;
}

} // namespace

extern "C" {

CNDKHandler* _CreateRobotControl()
{
    return new CNDKHandler();
}

void _DestroyRobotControl(CNDKHandler* handle)
{
    delete handle;
}

bool _OpenConnection(CNDKHandler* handle, const char* host, unsigned int port)
{
    if (handle->IsConnected()) {
        std::cout << "Already connected : " << host << std::flush;
        handle->CloseConnectionToNewConnection();
        handle->CleanUp();
    }
    handle->SetApplyEmul(std::strcmp(host, "127.0.0.1") == 0);
    if (!handle->OpenConnection(std::string(host), port))
        return FailOpen(handle);
    if (!handle->SendAuthData())
        return FailOpen(handle);
    ArvennLink::_SYSTEM_VERSION version;
    std::memset(&version, 0, sizeof version);
    _GetSystemVersion(handle, &version);
    ArvennLink::SetFlangeBoardVersion(version.text[8]);
    // A controller that went away during the version query left no connection to report.
    if (!handle->Linked())
        return FailOpen(handle);
    return true;
}

bool _open_connection(CNDKHandler* handle, const char* host, unsigned int port)
{
    return _OpenConnection(handle, host, port);
}

void _CloseConnection(CNDKHandler* handle)
{
    handle->ResetRobotState();
    handle->CloseConnection();
}

bool _close_connection(CNDKHandler* handle)
{
    _CloseConnection(handle);
    return true;
}

bool _GetSystemVersion(CNDKHandler* handle, ArvennLink::_SYSTEM_VERSION* version)
{
    return handle->GetSystemVersion(version);
}

} // extern "C"
