// vantry: the companion command.
#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"Vantry: per-application network data meter and limiter"};
  app.require_subcommand(0, 1);
  // Returns from main with CLI11's exit code on --help or a parse error.
  CLI11_PARSE(app, argc, argv);
  if (argc == 1) std::puts(app.help().c_str());
  return 0;
}
