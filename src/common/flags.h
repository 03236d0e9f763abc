// Command-line options with the agent's syntax: one or two leading dashes, "=value" or the next
// argument for text options, booleans set alone or with "=value", last occurrence wins, parsing
// stops at the first non-option or after "--". Written by hand because the exact syntax, messages
// and usage layout are part of the agent's interface.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

class FlagSet {
 public:
  void stringVar(std::string* target, std::string name, std::string help);
  void boolVar(bool* target, std::string name, std::string help);

  enum class Outcome { Ok, Help, Error };
  struct Parsed {
    Outcome outcome = Outcome::Ok;
    std::string error;              // the error line, for Outcome::Error
    std::vector<std::string> rest;  // arguments left after the options
    std::vector<std::string> given;  // the names of the options that were given, in order

    bool wasGiven(std::string_view name) const;
  };
  // Parses the arguments that follow the program name.
  Parsed parse(std::span<const std::string> args) const;

  // "Usage of PROGRAM:" and the options sorted by name, each with its help text below it.
  std::string usage(std::string_view program) const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };
  const Flag* find(std::string_view name) const;
  std::vector<Flag> flags_;
};

}  // namespace vantorel
