/*
 * Formats the expected-type phrases that the record templates put in their error texts.
 */
#include "util/json_record.hpp"

#include <fmt/format.h>

namespace quorvel::core::util::json::detail {

std::string struct_name(std::string_view name) { return fmt::format("struct {}", name); }

// Zero members also takes the plural: "with 0 elements".
std::string struct_length(std::string_view name, std::size_t members) {
  return fmt::format("struct {} with {} element{}", name, members, members == 1 ? "" : "s");
}

// `bits` counts the sign bit: int16_t has 15 digits plus 1, giving "i16".
std::string integer_name(bool is_signed, int bits) { return fmt::format("{}{}", is_signed ? 'i' : 'u', bits); }

}  // namespace quorvel::core::util::json::detail
