// Finds and loads component modules (shared objects) for the manager. A module
// is named by its file ("dq_combine.so"), a bare name ("dq_combine") or a
// path; a name without a slash is looked up in the load path, in order. Its
// registration function is "<file name without extension>Init". Modules stay
// loaded until the process ends: their components live as long.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace RTC
{
class Manager;
typedef void (*ModuleInitProc)(Manager* manager);

namespace detail
{
class ModuleLoader
{
 public:
  // The registration function of a module loaded now, nullptr when that
  // file was loaded before (its factories are registered already). False
  // with `error` (one line naming the module) when the module is not found,
  // cannot be loaded, or has no registration function.
  bool load(const std::string& module, const std::vector<std::string>& load_path, ModuleInitProc& init,
            std::string& error);

 private:
  std::map<std::string, void*> m_loaded;  // by real path
};
}  // namespace detail
}  // namespace RTC
