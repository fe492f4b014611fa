#pragma once

#include <optional>
#include <string>
#include <utility>

#include "foundation/amf0.hpp"

namespace bench {

// What the load's clients read of the server's commands; a value of another
// kind reads as nothing.
inline std::string text_of(const amf0_based* value) {
    if (value == nullptr || value->marker != amf0_string::type_marker) {
        return {};
    }
    return static_cast<const amf0_string*>(value)->value.str();
}

inline std::optional<double> number_of(const amf0_based* value) {
    if (value == nullptr || value->marker != amf0_number::type_marker) {
        return std::nullopt;
    }
    return static_cast<const amf0_number*>(value)->value;
}

// The code and level of a status or error object; empty when it is none.
inline std::pair<std::string, std::string> status_of(const amf0_based* value) {
    if (value == nullptr || value->marker != amf0_object::type_marker) {
        return {};
    }
    const auto& object = static_cast<const amf0_object&>(*value);
    return {text_of(object.find("code")), text_of(object.find("level"))};
}

}  // namespace bench
