/*
 * Maps names to I/O addresses; a single address serves both input and output, and a repeated name
 * replaces its earlier entry.
 */
#include "driver/driver.hpp"

namespace ostrel::drivers {

void Driver::create_io_alias(const std::string& name, std::size_t address) {
    io_aliases[name] = IOReference {address, address};
}

void Driver::create_io_alias(const std::string& name, std::size_t address_in, std::size_t address_out) {
    io_aliases[name] = IOReference {address_in, address_out};
}

}  // namespace ostrel::drivers
