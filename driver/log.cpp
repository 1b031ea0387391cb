// Including the logger here gives the library its singletons and printer thread at load, whatever
// else of the library logs.
#include "driver/log.hpp"
