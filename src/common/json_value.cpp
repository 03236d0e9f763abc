// json::Box: the members that need the complete value type.
#include "common/json_value.h"

#include <nlohmann/json.hpp>

namespace vantorel::json {

Box::Box() noexcept = default;

Box::Box(std::nullopt_t) noexcept {}

Box::Box(const Dynamic& value) : value_(std::make_unique<Dynamic>(value)) {}

Box::Box(Dynamic&& value) : value_(std::make_unique<Dynamic>(std::move(value))) {}

// An empty source must not be dereferenced, so its copy is empty too.
Box::Box(const Box& other) : value_(other.value_ ? std::make_unique<Dynamic>(*other.value_) : nullptr) {}

Box::Box(Box&& other) noexcept = default;

Box& Box::operator=(const Box& other) {
  // The deep copy is finished before the move assignment replaces anything, so a throw while
  // copying leaves the old value in place.
  if (this != &other) *this = Box(other);
  return *this;
}

Box& Box::operator=(Box&& other) noexcept = default;

Box::~Box() = default;

// The result tests true, unlike a default-constructed Box, which holds nothing.
Box Box::object() { return Box(Dynamic::object()); }

}  // namespace vantorel::json
