#include "LogFile.h"

namespace ostra
{
void openLog(std::ofstream& log, const char* path)
{
  if (log.is_open())
    log.close();
  log.clear();
  log.open(path, std::ios::out | std::ios::trunc);
}
}  // namespace ostra
