/*
 * Claims a unique directory through mkdtemp and builds the tree in it; the two file helpers share
 * no state with the class.
 */
#include <testing/RunFolder.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostra::test
{
namespace fs = std::filesystem;

RunFolder::RunFolder()
{
  char dir_template[] = "/tmp/ostra-run-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("RunFolder: mkdtemp failed");
  m_root = dir_template;
  fs::create_directory_symlink(fs::path(OSTRA_SOURCE_DIR) / "model", fs::path(m_root) / "model");
  fs::create_directory(fs::path(m_root) / "run");
}

RunFolder::~RunFolder()
{
  if (m_keep)
    return;
  // The error_code overload keeps the destructor from throwing. remove_all deletes the model
  // symlink itself and does not follow it into the repository.
  std::error_code ignored;
  fs::remove_all(m_root, ignored);
}

std::string RunFolder::workDir(const std::string& name, bool with_log) const
{
  const fs::path dir = fs::path(m_root) / "run" / name;
  fs::create_directories(with_log ? dir / "log" : dir);
  return dir.string();
}

void writeFile(const std::string& path, const std::string& text)
{
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Buffered text may fail only when it reaches the file, so the flush comes before the check; a
  // failed open ends here too.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path)
{
  std::ifstream in(path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}
}  // namespace ostra::test
