// What a shared lab machine puts beside the system under test: busy loops on
// every core and more copies of the whole system, each started by the
// launcher and moving its arm between the initial and the off pose (keys 1
// and 5, one every 9 s) the whole time, so that their real-time threads
// compete with the tested chain's. Everything ends when the object goes.
#pragma once

#include "LaunchedSystem.h"

#include <testing/MachineLoad.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ostra::test
{
class CompetingLoad
{
 public:
  // `busy_cores`: a busy loop on every core; `systems` copies of the system
  // (launcher/local.deploy, no viewer), each up at its console's prompt when
  // the constructor returns (throws std::runtime_error otherwise). Every part
  // ends by itself after `bound` at the latest.
  CompetingLoad(bool busy_cores, int systems, std::chrono::seconds bound);
  ~CompetingLoad();
  CompetingLoad(const CompetingLoad&) = delete;
  CompetingLoad& operator=(const CompetingLoad&) = delete;

  // "busy cores, 2 more systems" (or "idle").
  std::string describe() const;
  // Keys the other systems' consoles have taken so far.
  long keys() const { return m_keys.load(); }

 private:
  void move(LaunchedSystem& sys, std::chrono::steady_clock::time_point end);

  const bool m_busy_cores;
  std::unique_ptr<BusyCores> m_busy;
  std::vector<std::unique_ptr<LaunchedSystem>> m_systems;
  std::vector<std::thread> m_movers;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_keys{0};
};
}  // namespace ostra::test
