/*
 * Binds the shared futures of Result and bool through one template, so both wait and await alike.
 */
#include "binding/futures.hpp"

#include <pybind11/stl.h>

#include "binding/registrations.hpp"
#include "driver/result.hpp"

namespace pelorn::binding {

void register_futures(pybind11::module_& module) {
    register_future<ostrel::drivers::Result>(module, "FutureResult");
    register_future<bool>(module, "FutureBool");
}

}  // namespace pelorn::binding
