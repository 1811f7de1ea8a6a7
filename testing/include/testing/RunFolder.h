// A temporary run tree laid out like a deployment: <root>/model links to the
// repository's model/, and components work in <root>/run/<name>, so their
// model path "<cwd>/../../model/..." resolves. Removed when the object goes,
// unless kept.
#pragma once

#include <string>

namespace ostra::test
{
class RunFolder
{
 public:
  RunFolder();
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::string& root() const { return m_root; }
  // Leaves the tree in place when the object goes (a failed test's evidence).
  void keep() { m_keep = true; }
  // Creates (if needed) and returns <root>/run/<name>, with a log/ folder in it
  // when with_log is true.
  std::string workDir(const std::string& name, bool with_log = false) const;

 private:
  std::string m_root;
  bool m_keep = false;
};

// Writes `text` to `path` (truncating); throws std::runtime_error on failure.
void writeFile(const std::string& path, const std::string& text);
// The whole content of `path`, "" when it cannot be read.
std::string readFile(const std::string& path);
}  // namespace ostra::test
