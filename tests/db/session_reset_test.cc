// IsPlainSelect (db/sql_text.h): which statement texts leave a SQLite session as its connect made
// it, so that its kept connection needs no new connect (db/session_reset.h).
#include <gtest/gtest.h>

#include "db/sql_text.h"

namespace {

TEST(SessionResetTest, OnlyAPlainSelectCountsAsLeavingTheSessionAlone) {
  struct Case {
    const char* sql;
    bool plain;
  };
  const Case kCases[] = {
      {"select 1", true},
      {" \t\n SELECT * from t", true},
      {"Select(1)", true},
      {"select", true},
      {"selected_rows", false},
      {"select_x()", false},
      {"with v as (select 1) insert into t select * from v", false},
      {"/* first */ select 1", false},
      {"-- first\nselect 1", false},
      {"pragma cache_size = 5", false},
      {"insert into t select 1", false},
      {"values (1)", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(IsPlainSelect(c.sql), c.plain);
  }
}

}  // namespace
