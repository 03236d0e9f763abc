// The two JSON value types, declared only, and a box that owns a dynamic value: headers that merely
// name them stay free of nlohmann's full header; code that builds or inspects values includes
// <nlohmann/json.hpp> itself.
#pragma once

#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace vantorel::json {

// A parsed document; object members keep their document order.
using Value = nlohmann::ordered_json;
// A dynamic value of a job payload or result map: objects are maps sorted by key in byte order,
// and every number read from a payload is a double.
using Dynamic = nlohmann::json;

// A Dynamic held on the heap, or nothing: used like std::optional<Dynamic> (nullopt, a Dynamic,
// contextual bool, * and ->), but a struct with a Box member compiles against the declarations
// above alone, where an optional or a plain member would need nlohmann's full header in every
// file that sees the struct. Copies are deep; a moved-from Box holds nothing. The special members
// are defined in json_value.cpp: even an empty constructor would need the value type complete,
// since it must be able to destroy the member it made.
class Box {
 public:
  Box() noexcept;
  Box(std::nullopt_t) noexcept;
  Box(const Dynamic& value);
  Box(Dynamic&& value);
  Box(const Box& other);
  Box(Box&& other) noexcept;
  Box& operator=(const Box& other);
  Box& operator=(Box&& other) noexcept;
  ~Box();

  // A Box holding an empty object.
  static Box object();

  explicit operator bool() const noexcept { return value_ != nullptr; }
  // Only for a Box that holds a value. Const reaches the value, as with std::optional.
  Dynamic& operator*() noexcept { return *value_; }
  const Dynamic& operator*() const noexcept { return *value_; }
  Dynamic* operator->() noexcept { return value_.get(); }
  const Dynamic* operator->() const noexcept { return value_.get(); }

 private:
  std::unique_ptr<Dynamic> value_;
};

}  // namespace vantorel::json
