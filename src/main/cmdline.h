// The command line of vaxo: options with one or two dashes, "-x v" and "-x=v" for text options,
// "-x" and "-x=true|false" for switches, "--" ends the options, and the usage text.
#pragma once

#include <string>
#include <vector>

namespace vaxo::mainentry {

struct Options {
  std::string service;
  bool noshell = false;
  bool sample_config = false;
  bool version = false;
  std::vector<std::string> positional;  // arguments left after the options
};

// What parsing asks the entry to do besides using the options.
enum class ParseOutcome { Ok, Help, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  std::string message;  // for Error: the parser's message (without the usage text)
  Options options;
};

ParseResult ParseCommandLine(const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per option, sorted by name.
std::string UsageText(const std::string& program);

}  // namespace vaxo::mainentry
