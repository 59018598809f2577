// The command-line behaviour every build tool shares: --help/-h on standard
// output with exit 0; a usage error named on standard error, then the usage
// line, exit 2; any other failure named on standard error, exit 1.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "tools/common/tool_error.h"

namespace tools {

// A wrong command line found after parsing (an output naming an input...).
struct usage_error : tool_error {
  using tool_error::tool_error;
};

[[noreturn]] void usage_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct tool_usage {
  std::string name;           // program name in messages
  std::string usage;          // the usage line, without "usage: "
  std::string extra_operand;  // message for one operand too many, e.g. "two images given"
};

// Sets up app's help text: the usage line and the example behind the flags.
void describe_tool(CLI::App& app, const tool_usage& usage, const std::string& example);

// Parses the command line and runs body; returns the exit status.
int run_tool(CLI::App& app, const tool_usage& usage, int argc, char** argv, const std::function<void()>& body);

}  // namespace tools
