#include "tools/common/cli.h"

#include <cstdarg>
#include <cstdio>
#include <regex>

namespace tools {
namespace {

// The help text's usage line is the tool's own, flags spelled as it takes them.
class tool_formatter : public CLI::Formatter {
 public:
  // Wide enough for the longest flag column (--out-payload FILE REQUIRED),
  // so every explanation stands apart from its flag.
  explicit tool_formatter(std::string usage) : usage_(std::move(usage)) { column_width(32); }
  std::string make_usage(const CLI::App*, std::string) const override { return "usage: " + usage_ + "\n"; }

 private:
  std::string usage_;
};

// CLI11's wording of the common mistakes, said the way the user typed them.
std::string usage_message(const CLI::ParseError& e) {
  const std::string what = e.what();
  std::smatch m;
  static const std::regex missing_value(R"(^(\S+): 1 required (\S+) missing$)");
  static const std::regex repeated(R"(^(\S+): At Most 1 required but received \d+$)");
  if (std::regex_match(what, m, missing_value)) {
    std::string kind = m[2];
    for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return m[1].str() + " needs a " + kind;
  }
  if (std::regex_match(what, m, repeated)) return m[1].str() + " given more than once";
  return what;
}

int usage_exit(const tool_usage& u, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nusage: %s\n(%s --help explains every flag)\n", u.name.c_str(), message.c_str(),
               u.usage.c_str(), u.name.c_str());
  return 2;
}

}  // namespace

void usage_fail(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw usage_error(text);
}

void describe_tool(CLI::App& app, const tool_usage& usage, const std::string& example) {
  app.formatter(std::make_shared<tool_formatter>(usage.usage));
  app.footer("Example:\n  " + example);
  app.allow_extras();  // unknown words are reported below, in our words
  app.set_help_flag("-h,--help", "print this help and exit");
}

int run_tool(CLI::App& app, const tool_usage& usage, int argc, char** argv, const std::function<void()>& body) {
  // A word nobody takes is named first: it is likely why something is missing.
  auto extra_word = [&]() -> std::string {
    for (const std::string& extra : app.remaining()) {
      if (extra == "--") continue;
      if (extra.size() > 1 && extra[0] == '-') return "unknown option " + extra;
      return usage.extra_operand + " (" + extra + ")";
    }
    return "";
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    const std::string extra = extra_word();
    return usage_exit(usage, extra.empty() ? usage_message(e) : extra);
  }
  if (const std::string extra = extra_word(); !extra.empty()) return usage_exit(usage, extra);
  try {
    body();
  } catch (const usage_error& e) {
    return usage_exit(usage, e.what());
  } catch (const tool_error& e) {
    std::fprintf(stderr, "%s: error: %s\n", usage.name.c_str(), e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: error: %s\n", usage.name.c_str(), e.what());
    return 1;
  }
  return 0;
}

}  // namespace tools
