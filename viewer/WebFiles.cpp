/*
 * Turns a fixed table of request paths into file contents held in memory, so that later answers
 * need no disk. loadWebFiles walks the table in order and has readFile fetch each body; the first
 * file that fails ends the walk with its path in the error. The result grows in a local map and is
 * moved to the caller only after the last file, so a failure leaves the caller's map as it was.
 */
#include "WebFiles.h"

#include <fstream>
#include <sstream>

namespace viewer
{
namespace
{
bool readFile(const std::string& path, std::string& out)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return static_cast<bool>(in) || in.eof();
}
}  // namespace

bool loadWebFiles(const std::string& web_dir, const std::string& three_dir, std::map<std::string, WebFile>& files,
                  std::string* error)
{
  const char* const html = "text/html; charset=utf-8";
  const char* const script = "text/javascript; charset=utf-8";
  const struct
  {
    const char* path;
    std::string file;
    const char* type;
    // Only selects the install hint in the error text; loading is the same for both kinds.
    bool from_npm;
  } entries[] = {
      {"/", web_dir + "/index.html", html, false},
      {"/viewer.js", web_dir + "/viewer.js", script, false},
      {"/three/three.module.js", three_dir + "/build/three.module.js", script, true},
      {"/three/three.core.js", three_dir + "/build/three.core.js", script, true},
      {"/three/OrbitControls.js", three_dir + "/examples/jsm/controls/OrbitControls.js", script, true},
      {"/three/BufferGeometryUtils.js", three_dir + "/examples/jsm/utils/BufferGeometryUtils.js", script, true},
  };
  std::map<std::string, WebFile> out;
  for (const auto& entry : entries)
  {
    WebFile file{entry.type, {}};
    if (!readFile(entry.file, file.body))
    {
      if (error)
        *error = "cannot read " + entry.file +
                 (entry.from_npm ? " (three.js is installed by scripts/install-deps.sh)" : "");
      return false;
    }
    out[entry.path] = std::move(file);
  }
  out["/index.html"] = out["/"];
  files = std::move(out);
  return true;
}
}  // namespace viewer
