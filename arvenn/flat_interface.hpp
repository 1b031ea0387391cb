#pragma once
// The controller client as the driver reaches it: its flat functions.
#include "controller/flat_realtime.hpp"
