/*
 * Gives a test a folder of its own on disk, with helpers to write, read and list files. The
 * constructor creates the folder and the destructor removes the whole tree, so paths handed out
 * are good only while the object lives.
 */
#include "support/scratch_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

CScratchDir::CScratchDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tabloom-test.XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

CScratchDir::~CScratchDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string CScratchDir::Write(const std::string& name, const std::string& content) const {
  const std::filesystem::path full = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  return full.string();
}

std::string CScratchDir::Read(const std::string& name) const {
  return ReadWholeFile(!name.empty() && name[0] == '/' ? name : File(name));
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> FileNamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // The iterator promises no order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}
