// ReadOdbcConfiguration: what makes two requests' connects go to the same place, and which
// requests the driver manager of a worker cannot serve.
#include "db/odbc_configuration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace {

// An environ-style array over `entries`, valid while they live.
class CEntries {
 public:
  explicit CEntries(std::vector<std::string> entries) : entries_(std::move(entries)) {
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  const char* const* Get() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

class OdbcConfigurationTest : public ::testing::Test {
 protected:
  CString KeyOf(std::vector<std::string> entries) {
    const CEntries env(std::move(entries));
    return ReadOdbcConfiguration(env.Get(), process_).key;
  }
  CScratchDir scratch_;
  COdbcProcessIni process_ = ReadProcessIni(CEntries({"ODBCSYSINI=/srv/odbc"}).Get());
};

TEST_F(OdbcConfigurationTest, TheKeyChangesWithWhatDecidesWhereAConnectGoes) {
  const std::string ini = scratch_.Write("site/odbc.ini", "[Default]\nDatabase=/a.db\n");
  const std::vector<std::string> base = {"ODBCSYSINI=/srv/odbc", "ODBCINI=" + ini, "PATH=/bin"};
  const CString key = KeyOf(base);
  EXPECT_EQ(KeyOf({"PATH=/usr/bin", "ODBCINI=" + ini, "ODBCSYSINI=/srv/odbc", "QUERY_STRING=x"}),
            key)
      << "order and unrelated variables decide nothing";

  const std::vector<std::vector<std::string>> others = {
      {"ODBCSYSINI=/srv/odbc", "ODBCINI=" + scratch_.File("other.ini")},
      {"ODBCSYSINI=/srv/odbc", "ODBCINI=" + ini, "PGHOST=10.0.0.2"},
      {"ODBCSYSINI=/srv/odbc", "ODBCINI=" + ini, "MYSQL_PWD=x"},
      {"ODBCSYSINI=/srv/odbc"},  // the passwd home's .odbc.ini
  };
  for (const std::vector<std::string>& other : others) {
    SCOPED_TRACE(other.back());
    EXPECT_NE(KeyOf(other), key);
  }
  // The same path written in place: another size and time.
  std::ofstream(ini, std::ios::trunc) << "[Default]\nDatabase=/somewhere/else.db\n";
  EXPECT_NE(KeyOf(base), key);
}

TEST_F(OdbcConfigurationTest, OnlyTheWorkersOwnLatchedVariablesAreServed) {
  struct Case {
    const char* name;
    std::vector<std::string> worker;
    std::vector<std::string> request;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"both unset", {}, {}, false},
      {"the worker's own", {"ODBCSYSINI=/a"}, {"ODBCSYSINI=/a"}, false},
      {"another folder", {"ODBCSYSINI=/a"}, {"ODBCSYSINI=/b"}, true},
      {"set where the worker had none", {}, {"ODBCSYSINI=/a"}, true},
      {"unset where the worker had one", {"ODBCSYSINI=/a"}, {}, true},
      {"another driver file", {"ODBCINSTINI=x.ini"}, {"ODBCINSTINI=y.ini"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const COdbcProcessIni process = ReadProcessIni(CEntries(c.worker).Get());
    const CString refusal = ReadOdbcConfiguration(CEntries(c.request).Get(), process).refusal;
    EXPECT_EQ(!refusal.IsEmpty(), c.refused) << refusal;
  }
}

}  // namespace
