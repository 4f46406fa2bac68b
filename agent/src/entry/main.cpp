// Process entry: builds the runtime, runs the agent on it, reports the
// outcome as the exit code (and one "Error: " line on standard error).
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "entry/run_agent.h"

int main(int argc, char** argv) {
  auto runtime = vulo::runtime::Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().message.c_str());
    return 1;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto outcome = (*runtime)->block_on(vulo::entry::run_agent(**runtime, std::move(args),
                                                             vulo::entry::process_environment()));
  (*runtime)->shutdown();
  if (!outcome) {
    std::fprintf(stderr, "Error: %s\n", vulo::text::quoted(outcome.error().message).c_str());
    return 1;
  }
  if (!*outcome) {
    std::fprintf(stderr, "Error: %s\n", outcome->error().diagnostic().c_str());
    return 1;
  }
  return 0;
}
