// Shared pieces of the resource tests: a complete made-up module, the compiled test modules
// and resets of the process-wide strings.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "resources/resource_source.h"
#include "resources/resource_strings.h"
#include "support/scoped_resource_strings.h"
#include "support/scratch_dir.h"

// Every number the loader reads, with the text "Text <n>".
inline CStringTableSource CompleteTable() {
  CStringTableSource table;
  int count = 0;
  const int* order = ResourceReadOrder(&count);
  for (int i = 0; i < count; ++i) table.Set(order[i], CString("Text " + std::to_string(order[i])));
  return table;
}

// The bytes of a module compiled by the build (tests/resources/CMakeLists.txt), such as
// "complete64.dll"; empty when the build had no mingw-w64 binutils.
inline std::string CompiledModule(const std::string& name) {
#ifdef TABLOOM_TEST_MODULE_DIR
  return ReadWholeFile(std::string(TABLOOM_TEST_MODULE_DIR) + "/" + name);
#else
  (void)name;
  return std::string();
#endif
}

inline std::string SourceFile(const std::string& relative) {
  return ReadWholeFile(std::string(TABLOOM_SOURCE_DIR) + "/" + relative);
}

// The loaded strings are process-wide: each test starts with none, and what it loads is gone
// after it.
class ResourceStringsTest : public ::testing::Test {
 protected:
  CScopedResourceStrings strings_{CScopedResourceStrings::kNone};
};
