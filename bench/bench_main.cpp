// qvmail_bench: one process per case, so that the peak memory of a case is its own.
//
//   qvmail_bench --list                         the cases, one "work/client" a line
//   qvmail_bench --write-messages DIR           the messages scripts/bench seeds and sends
//   qvmail_bench --case WORK/CLIENT [--repetitions N] [--json FILE]
//
// The servers and directories come from the environment that scripts/bench sets up.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qvmail_bench --list | --write-messages DIR |\n"
               "       qvmail_bench --case WORK/CLIENT [--repetitions N] [--json FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string case_name, json;
  int repetitions = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--list") {
      for (const auto& c : qvbench::Cases()) {
        std::printf("%s/%s %d\n", c.work.c_str(), c.client.c_str(), c.default_repetitions);
      }
      return 0;
    } else if (arg == "--write-messages" && has_value) {
      qvbench::WriteMessages(args[++i]);
      return 0;
    } else if (arg == "--case" && has_value) {
      case_name = args[++i];
    } else if (arg == "--repetitions" && has_value) {
      repetitions = std::atoi(args[++i].c_str());
    } else if (arg == "--json" && has_value) {
      json = args[++i];
    } else {
      return Usage();
    }
  }
  if (case_name.empty()) return Usage();

  const qvbench::Case* chosen = nullptr;
  for (const auto& c : qvbench::Cases()) {
    if (c.work + "/" + c.client == case_name) chosen = &c;
  }
  if (chosen == nullptr) {
    std::fprintf(stderr, "qvmail_bench: no case %s (see --list)\n", case_name.c_str());
    return 2;
  }
  if (repetitions <= 0) repetitions = qvbench::Smoke() ? 1 : chosen->default_repetitions;

  auto run = chosen->run;
  benchmark::RegisterBenchmark(case_name.c_str(), [run](benchmark::State& state) { run(state); })
      ->Iterations(chosen->iterations)
      ->Repetitions(repetitions)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);

  std::vector<std::string> bench_args = {argv[0]};
  if (!json.empty()) {
    bench_args.push_back("--benchmark_out=" + json);
    bench_args.push_back("--benchmark_out_format=json");
  }
  std::vector<char*> bench_argv;
  for (auto& a : bench_args) bench_argv.push_back(a.data());
  int bench_argc = static_cast<int>(bench_argv.size());
  benchmark::Initialize(&bench_argc, bench_argv.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
