// The system tests whose joint moves once ended short on loaded machines, run
// again and again beside a shared lab machine's load (scripts/soak.sh): every
// core busy and two more copies of the whole system moving their arms, their
// real-time threads competing with the tested chain's.
//   launcher_moves_under_load [RUNS]
// runs launcher_closed_loop_test (both deployments) and viewer_browser_test
// RUNS times each (default 10), one after the other, and prints each run and
// how many passed; a failed run's output is printed whole. Exit status 1 when
// any run failed.
#include "CompetingLoad.h"

#include <testing/ChildProcess.h>
#include <testing/MachineLoad.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
  using namespace ostra::test;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  struct Tested
  {
    const char* name;
    const char* folder;  // in the build tree, where ctest runs it
  };
  const Tested tests[] = {{"launcher_closed_loop_test", "launcher"}, {"viewer_browser_test", "viewer"}};

  CompetingLoad load(true, 2, std::chrono::hours(3));
  std::printf("beside: %s (load average %s)\n", load.describe().c_str(), loadAverage().c_str());
  std::fflush(stdout);
  int failures = 0;
  for (const Tested& test : tests)
  {
    int passed = 0;
    const std::string folder = std::string(OSTRA_BINARY_DIR) + "/" + test.folder;
    for (int run = 1; run <= runs; ++run)
    {
      const auto start = std::chrono::steady_clock::now();
      ChildOptions options;
      options.cwd = folder;
      ChildProcess child({folder + "/" + test.name}, options);
      const int status = child.wait(900.0);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const bool ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      passed += ok;
      std::printf("%s run %d of %d: %s in %.0f s (load average %s)\n", test.name, run, runs,
                  ok ? "passed" : "FAILED", seconds, loadAverage().c_str());
      if (!ok)
        std::printf("%s\n%s\n", child.describe().c_str(), child.output().c_str());
      std::fflush(stdout);
    }
    std::printf("%s: %d of %d runs passed\n", test.name, passed, runs);
    failures += runs - passed;
  }
  std::printf("the other systems' consoles took %ld keys meanwhile\n", load.keys());
  return failures == 0 ? 0 : 1;
}
