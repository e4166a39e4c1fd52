#include "desk/util/json_record.hpp"

namespace desk::util::json::detail {

std::string length_mismatch(std::size_t length, array_form form) {
    auto expected = std::to_string(form.min);
    if (form.max == form.min + 1)
        expected += " or " + std::to_string(form.max);
    else if (form.max != form.min)
        expected += " to " + std::to_string(form.max);
    const bool one = form.max == 1;
    return "invalid length " + std::to_string(length) + ", expected an array of " + expected +
           (one ? " element" : " elements");
}

std::string missing_field(std::string_view key) {
    return "missing field `" + escaped(key) + "`";
}

} // namespace desk::util::json::detail
