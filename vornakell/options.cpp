#include "vornakell/options.h"

#include <cstring>
#include <optional>

namespace vornakell {

namespace {

// The spellings of a truth value that a boolean option accepts.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::String(std::string* value, std::string name, std::string def) {
  *value = std::move(def);
  flags_.push_back(Flag{std::move(name), value, nullptr, {}});
}

void FlagSet::Bool(bool* value, std::string name, bool def) {
  *value = def;
  flags_.push_back(Flag{std::move(name), nullptr, value, {}});
}

void FlagSet::SetFailure(std::function<void(std::string_view)> failure) {
  failure_ = std::move(failure);
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::Fail(const std::string& message) {
  if (failure_) failure_(message);
  return false;
}

bool FlagSet::Parse(std::span<char*> args) {
  size_t i = 0;
  auto stop = [&](size_t rest) {
    return rest == args.size() || Fail("unexpected argument: " + std::string(args[rest]));
  };
  while (i < args.size()) {
    char* arg = args[i];
    std::string_view s = arg;
    if (s.size() < 2 || s[0] != '-') return stop(i);
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) return stop(i + 1);  // "--" ends the options and is consumed
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + std::string(s));
    }
    ++i;
    char* value = nullptr;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = arg + dashes + eq + 1;
      name = name.substr(0, eq);
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") return Fail("");
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    if (flag->boolean != nullptr) {
      std::optional<bool> b = value == nullptr ? true : ParseBool(value);
      if (!b) {
        return Fail("invalid boolean value \"" + std::string(value) + "\" for -" +
                    std::string(name) + ": parse error");
      }
      *flag->boolean = *b;
      continue;
    }
    if (value == nullptr) {
      if (i == args.size()) return Fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    *flag->value = value;
    flag->locations.push_back(value);
  }
  return true;
}

std::vector<char*> FlagSet::ValueLocations(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return f.locations;
  }
  return {};
}

std::string OptionAnywhere(std::span<char* const> args, std::string_view name) {
  std::string value;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (!s.starts_with('-')) continue;
    s.remove_prefix(s.starts_with("--") ? 2 : 1);
    if (!s.starts_with(name)) continue;
    s.remove_prefix(name.size());
    if (s.starts_with('=')) {
      value = s.substr(1);
    } else if (s.empty() && i + 1 < args.size()) {
      value = args[++i];
    }
  }
  return value;
}

}  // namespace vornakell
