#pragma once

// Every flat function of the controller client, with C linkage: the handles of the command
// channel (CNDKHandler) and of the real-time channel (CNDKHandlerUDP), and the process-wide
// state they share.

#include "controller/flat_connection.hpp"
#include "controller/flat_control.hpp"
#include "controller/flat_io.hpp"
#include "controller/flat_realtime.hpp"
#include "controller/process_state.hpp"
