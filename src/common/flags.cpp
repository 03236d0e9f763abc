// Command-line options with the agent's syntax.
#include "common/flags.h"

#include <algorithm>

#include "common/text.h"

namespace vantorel {

// Registers options as a name plus a pointer to the caller's variable, then parses arguments by
// writing straight through those pointers. Exactly one of a flag's two targets is set, and that
// tells parse() and usage() whether it is boolean or text. The targets must outlive every parse()
// call, and a failed parse leaves the values it had already stored.
void FlagSet::stringVar(std::string* target, std::string name, std::string help) {
  flags_.push_back(Flag{std::move(name), std::move(help), target, nullptr});
}

void FlagSet::boolVar(bool* target, std::string name, std::string help) {
  flags_.push_back(Flag{std::move(name), std::move(help), nullptr, target});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {
bool parseBool(std::string_view v, bool& out) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  // The comma expression stores the value and then returns true; for an unknown word, out stays
  // untouched.
  if (std::find(std::begin(yes), std::end(yes), v) != std::end(yes)) return out = true, true;
  if (std::find(std::begin(no), std::end(no), v) != std::end(no)) return out = false, true;
  return false;
}
}  // namespace

FlagSet::Parsed FlagSet::parse(std::span<const std::string> args) const {
  Parsed result;
  size_t i = 0;
  auto failWith = [&](std::string message) {
    result.outcome = Outcome::Error;
    result.error = std::move(message);
    return result;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The first argument that is no option ends parsing. A lone "-" or an empty string counts as
    // one and stays in rest, while "--" below is skipped.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + arg);
    ++i;

    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits, so "-name=a=b" gives the value "a=b", and "-name=" gives an empty
    // value that still counts as present.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when no flag of that name is registered, so a program can define its own "h"
      // or "help".
      if (name == "help" || name == "h") {
        result.outcome = Outcome::Help;
        return result;
      }
      return failWith("flag provided but not defined: -" + std::string(name));
    }
    result.given.emplace_back(name);
    if (flag->boolean != nullptr) {
      // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
      // parsing as the first of rest.
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        return failWith("invalid boolean value " + quote(value) + " for -" + std::string(name) + ": parse error");
      }
      *flag->boolean = v;
    } else {
      if (!hasValue && i < args.size()) {
        // The next argument is taken as it is, even when it starts with "-".
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return failWith("flag needs an argument: -" + std::string(name));
      *flag->text = std::string(value);
    }
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

bool FlagSet::Parsed::wasGiven(std::string_view name) const {
  return std::find(given.begin(), given.end(), name) != given.end();
}

std::string FlagSet::usage(std::string_view program) const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Flag* f : sorted) {
    // "  -v" is 4 characters long, which is what the limit below tests; a text flag is always
    // longer because of " string".
    std::string line = "  -" + f->name;
    if (f->text != nullptr) line += " string";
    // A one-letter boolean keeps its help on the same line; everything else goes below.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace vantorel
