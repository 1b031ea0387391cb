/*
 * Converts between Python values and nlohmann::json by recursion, so nested dicts and lists become
 * nested objects and arrays, and back. Encoding raises TypeError for a type it does not handle, at
 * whatever depth it sits. The two directions are not exact inverses: a tuple comes back as a list
 * and dict keys come back as strings.
 */
#include <string>

#include "bindings.hpp"

namespace py = pybind11;

namespace ostrel::python {

nlohmann::json to_json(const py::handle& value) {
    if (value.is_none()) return nullptr;
    // Must stay ahead of the int test: Python's bool is a subclass of int, so True would otherwise
    // become 1.
    if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
    if (py::isinstance<py::int_>(value)) return value.cast<long long>();
    if (py::isinstance<py::float_>(value)) return value.cast<double>();
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    if (py::isinstance<py::dict>(value)) {
        nlohmann::json object = nlohmann::json::object();
        // Keys pass through str(), so 1 and "1" land on the same key and the later entry wins.
        for (const auto& [k, v] : value.cast<py::dict>()) object[py::str(k).cast<std::string>()] = to_json(v);
        return object;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& v : value) array.push_back(to_json(v));
        return array;
    }
    throw py::type_error("Cannot encode an object of type " + std::string(py::str(value.get_type().attr("__name__"))) +
                         " as JSON.");
}

py::object from_json(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return py::none();
        case nlohmann::json::value_t::boolean: return py::bool_(value.get<bool>());
        case nlohmann::json::value_t::number_integer: return py::int_(value.get<long long>());
        // Kept apart from signed integers so that values above 2^63 - 1 stay positive.
        case nlohmann::json::value_t::number_unsigned: return py::int_(value.get<unsigned long long>());
        case nlohmann::json::value_t::number_float: return py::float_(value.get<double>());
        case nlohmann::json::value_t::string: return py::str(value.get<std::string>());
        case nlohmann::json::value_t::array: {
            py::list list;
            for (const auto& v : value) list.append(from_json(v));
            return list;
        }
        case nlohmann::json::value_t::object: {
            py::dict dict;
            for (const auto& [k, v] : value.items()) dict[py::str(k)] = from_json(v);
            return dict;
        }
        // Binary and discarded values end here.
        default: return py::none();
    }
}

}  // namespace ostrel::python
