#pragma once
// Everything of the motion library.
#include "ostrel/error.hpp"
#include "ostrel/frame.hpp"
#include "ostrel/planner.hpp"
#include "ostrel/robot.hpp"
#include "ostrel/state.hpp"
#include "ostrel/studio.hpp"
#include "ostrel/trajectory.hpp"
#include "ostrel/version.hpp"
#include "ostrel/waypoint.hpp"
