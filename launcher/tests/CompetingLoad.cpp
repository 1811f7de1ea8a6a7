/*
 * Starts the extra systems, waits for the first prompt of each, and gives each a thread that keeps
 * typing alternating keys into its console. The destructor raises the shared stop flag and joins
 * those threads before it destroys the systems they type into.
 */
#include "CompetingLoad.h"

#include <stdexcept>

namespace ostra::test
{
CompetingLoad::CompetingLoad(bool busy_cores, int systems, std::chrono::seconds bound) : m_busy_cores(busy_cores)
{
  const auto end = std::chrono::steady_clock::now() + bound;
  for (int i = 0; i < systems; ++i)
  {
    LaunchOptions options;
    options.viewer = false;
    m_systems.push_back(std::make_unique<LaunchedSystem>(options));
  }
  for (auto& sys : m_systems)
    if (!sys->waitForPrompt(1, 120.0))
      throw std::runtime_error("a competing system did not come up: " + sys->launcher().describe());
  for (auto& sys : m_systems)
    m_movers.emplace_back([this, &sys, end] { move(*sys, end); });
  // Last, so that the systems start as fast as an idle machine lets them.
  m_busy = std::make_unique<BusyCores>(busy_cores, bound);
}

CompetingLoad::~CompetingLoad()
{
  // A mover waiting inside key() sees the flag after that call returns, so a join can last about
  // 30 s.
  m_stop = true;
  for (std::thread& mover : m_movers)
    mover.join();
  m_busy.reset();
  m_systems.clear();
}

std::string CompetingLoad::describe() const
{
  if (!m_busy_cores && m_systems.empty())
    return "idle";
  std::string text = m_busy_cores ? "busy cores" : "";
  if (!m_systems.empty())
    text += (text.empty() ? "" : ", ") + std::to_string(m_systems.size()) + " more systems";
  return text;
}

void CompetingLoad::move(LaunchedSystem& sys, std::chrono::steady_clock::time_point end)
{
  for (int k = 0; !m_stop && std::chrono::steady_clock::now() < end; ++k)
  {
    if (sys.key(k % 2 == 0 ? "1" : "5", 30.0))
      ++m_keys;
    // Ninety naps of 100 ms make the 9 s pause, split so that m_stop ends it early.
    for (int tick = 0; tick < 90 && !m_stop; ++tick)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
}  // namespace ostra::test
