// CScratchDir: a fresh folder per test, removed with everything in it when the test ends.
#pragma once

#include <string>
#include <vector>

class CScratchDir {
 public:
  CScratchDir();
  ~CScratchDir();
  CScratchDir(const CScratchDir&) = delete;
  CScratchDir& operator=(const CScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  // Writes `content` to Path()/name (folders created as needed) and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;  // of a path under Path(), or absolute
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// The names (without the folder) of everything in `folder`, sorted.
std::vector<std::string> FileNamesIn(const std::string& folder);
