// vantry-usage: per-process network byte counts for this machine, printed in the form
// the usage stream reads.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "usage/UsageTool.hpp"

int main(int argc, char** argv) {
  using namespace vantry::usage;
  auto options = UsageToolOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
  if (auto* message = std::get_if<std::string>(&options)) {
    std::fprintf(stderr, "%s\n", message->c_str());
    return 2;
  }
  if (auto* printout = std::get_if<UsageToolOptions::Printout>(&options)) {
    std::fputs(printout->text.c_str(), stdout);
    return 0;
  }
  return UsageTool(std::get<UsageToolOptions>(options), stdout, stderr).run();
}
