/*
 * Resolves a module name to a real path, loads that file and hands back its registration function.
 * The real path is also the key under which loaded files are recorded, so a second request for the
 * same file, even through a symlink, ends before dlopen. On failure `error` is set and `init`
 * stays null.
 */
#include "ModuleLoader.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

namespace RTC
{
namespace detail
{
namespace
{
// The real path of `candidate` when it names a readable file, else "".
std::string existingFile(const std::string& candidate)
{
  if (access(candidate.c_str(), R_OK) != 0) return "";
  std::unique_ptr<char, decltype(&free)> real(realpath(candidate.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : std::string();
}

std::string joined(const std::vector<std::string>& dirs)
{
  std::string text;
  for (const std::string& d : dirs) text += (text.empty() ? "" : ", ") + d;
  return text.empty() ? "empty" : text;
}
}  // namespace

bool ModuleLoader::load(const std::string& module, const std::vector<std::string>& load_path,
                        ModuleInitProc& init, std::string& error)
{
  init = nullptr;
  const bool has_suffix = module.size() > 3 && module.compare(module.size() - 3, 3, ".so") == 0;
  std::string path;
  if (module.find('/') != std::string::npos)
  {
    path = existingFile(module);
  }
  else
  {
    for (const std::string& dir : load_path)
    {
      // An empty entry means the current directory. Each directory is tried with the exact name,
      // then with ".so", before the next one.
      const std::string base = (dir.empty() ? std::string(".") : dir) + "/" + module;
      path = existingFile(base);
      if (path.empty() && !has_suffix) path = existingFile(base + ".so");
      if (!path.empty()) break;
    }
  }
  if (path.empty())
  {
    error = module.find('/') != std::string::npos
                ? "module '" + module + "' not found"
                : "module '" + module + "' not found in manager.modules.load_path (" + joined(load_path) + ")";
    return false;
  }
  if (m_loaded.count(path) != 0) return true;

  std::string name = path.substr(path.rfind('/') + 1);
  // Cut at the first dot of the resolved file name: "/opt/dq.so.1" gives "dq" and the symbol
  // "dqInit". For a symlink the target's name counts.
  name = name.substr(0, name.find('.'));
  const std::string symbol = name + "Init";
  // RTLD_NOW makes unresolved functions fail here, not at their first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
  {
    const char* why = dlerror();
    error = "module '" + module + "' cannot be loaded: " + (why != nullptr ? why : "unknown error");
    return false;
  }
  void* entry = dlsym(handle, symbol.c_str());
  if (entry == nullptr)
  {
    dlclose(handle);
    const std::string found = path == module ? "" : " (" + path + ")";
    error = "module '" + module + "'" + found + " has no registration function " + symbol;
    return false;
  }
  // Recorded only once the symbol is found, so a module that failed can be tried again.
  m_loaded.emplace(path, handle);
  init = reinterpret_cast<ModuleInitProc>(entry);
  return true;
}
}  // namespace detail
}  // namespace RTC
