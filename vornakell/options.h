#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornakell {

// A command-line parser of the single-dash kind: "-name value", "-name=value", two
// leading dashes act like one, the last occurrence wins, and parsing stops at the first
// argument that is not an option or after "--". A boolean option takes no value word:
// "-name" sets it, "-name=false" clears it. Words left where parsing stops are an error, so
// that no option after a slip ("-steady false -metrics F") is dropped without a word.
class FlagSet {
 public:
  void String(std::string* value, std::string name, std::string def);
  void Bool(bool* value, std::string name, bool def);
  // What runs when parsing fails: with the error's text, or "" for "-h" and "-help".
  void SetFailure(std::function<void(std::string_view error)> failure);

  // Parses the arguments after the program name. On an error (words left where parsing
  // stopped included: "unexpected argument: WORD" names the first) the failure callback gets
  // its text and false comes back; "-h" and "-help" give it "" and false too.
  [[nodiscard]] bool Parse(std::span<char*> args);

  // The start of every value given for the option, inside the argument memory, so that
  // a caller can blank out secrets after parsing.
  [[nodiscard]] std::vector<char*> ValueLocations(std::string_view name) const;

 private:
  struct Flag {
    std::string name;
    std::string* value;  // a text option
    bool* boolean;       // or a boolean one
    std::vector<char*> locations;
  };
  Flag* Find(std::string_view name);
  bool Fail(const std::string& message);

  std::vector<Flag> flags_;
  std::function<void(std::string_view)> failure_;
};

// The value that `args` give the text option `name` anywhere, also past a word where parsing
// stops ("-name value", "-name=value", with one or two dashes; the last one), or "" for none:
// so that a run whose command line fails can still tell the file that the line names.
[[nodiscard]] std::string OptionAnywhere(std::span<char* const> args, std::string_view name);

}  // namespace vornakell
