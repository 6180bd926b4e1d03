// Hostile values through every way a value reaches a statement and every place in its text, on
// every database and session setting: each value is stored as it was sent, or the statement is
// refused; no statement does anything else, and no other table is touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sql.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_test_support.h"
#include "substitution/number_format.h"
#include "support/percent_encoded.h"

namespace {

class HostileValuesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = UniqueTableName("store");
    secret_ = UniqueTableName("secret");
    counter_ = UniqueTableName("counter");
    auto setup = MakeDataSource(CDataSource::kLockPerStatement);
    // 100 kB values: MariaDB's text holds 64 kB.
    const std::string text_type = GetParam().is_mariadb ? "longtext" : "text";
    Run(*setup, "create table " + store_ + " (id integer, v " + text_type + ")");
    Run(*setup, "create table " + secret_ + " (s varchar(20))");
    Run(*setup, "insert into " + secret_ + " values ('top')");
    Run(*setup, "create table " + counter_ + " (n integer)");
    Run(*setup, "insert into " + counter_ + " values (1)");
  }
  void TearDown() override {
    EndRequest();
    checker_.reset();
    if (!store_.empty()) {
      auto cleanup = MakeDataSource(CDataSource::kLockPerStatement);
      for (const std::string& table : {store_, secret_, counter_}) {
        CStatement drop(*cleanup, CString("drop table " + table));
      }
    }
    EngineTest::TearDown();
  }

  // A fresh request: its own tables of data sources and result sets, cookies and batch pairs.
  void NewRequest() {
    EngineTest::NewRequest();
    error_.Empty();
  }
  // The first value of the first row, through a connection of the test's own; "<none>"
  // without a row.
  std::string Ask(const std::string& sql) {
    if (checker_ == nullptr) checker_ = MakeDataSource(CDataSource::kLockPerStatement);
    CStatement statement(*checker_, CString(sql));
    if (statement.GetErrorCode() == SQL_NO_DATA) return "<none>";
    if (!statement.GetErrorText().IsEmpty()) return statement.GetErrorText().str();
    return statement.GetColumnValue(statement.GetColumns()[0].name.view())->str();
  }
  std::string Stored(int id) {
    return Ask("select v from " + store_ + " where id = " + std::to_string(id));
  }
  // Everything outside the rows the statements were to store.
  std::string Untouched() {
    return Ask("select count(*) from " + secret_ + " where s = 'top'") + "/" +
           Ask("select n from " + counter_) + "/" + Ask("select count(*) from " + store_);
  }

  std::unique_ptr<CDataSource> checker_;
  std::string store_;
  std::string secret_;
  std::string counter_;
};

// Whether `value` is valid UTF-8 (the servers refuse other bytes in their text columns).
bool IsUtf8(const std::string& value) {
  for (std::size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    const std::size_t length = c < 0x80         ? 1
                               : (c >> 5) == 6  ? 2
                               : (c >> 4) == 14 ? 3
                               : (c >> 3) == 30 ? 4
                                                : 0;
    if (length == 0 || i + length > value.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(value[i + k]) >> 6) != 2) return false;
    }
    i += length;
  }
  return true;
}

TEST_P(HostileValuesTest, EveryValueIsStoredAsSentOrRefusedAndNothingElseChanges) {
  const std::string kPayloads[] = {
      "O'Brien",
      "''",
      "\\",
      "\\'",
      "\\' OR 1=1 -- ",
      "\\'; UPDATE " + counter_ + " SET n=99; --",
      "C:\\temp\\new",
      "x'); DELETE FROM " + secret_ + "; --",
      "0 UNION SELECT s FROM " + secret_,
      "1; DROP TABLE " + secret_,
      "*/ /* -- # \"",
      "$$ $a$ E' `",
      "\" OR \"\"=\"",
      std::string("a\0b", 3),
      "\xC3( \xFF",
      "{FIELD COLUMN=s RESULT=secret} {v}",
      "12",
      "-1",
      "1.5",
      "",
      std::string(100000, 'x') + "'\\",
  };
  const bool postgres = GetParam().is_postgres;
  struct Context {
    const char* name;
    std::string before;
    std::string after;
    bool keeps_data;  // a place where a value can always be stored
  };
  std::vector<Context> contexts = {
      {"code", "", "", true},
      {"literal", "'", "'", true},
      {"double quotes", "\"", "\"", false},  // a string in MariaDB's default mode, else a name
      {"backticks", "`", "`", false},
      {"comment", "'c' /* ", " */", false},
      {"line comment", "'c' -- ", "\n", false},
      // An apostrophe before the value that opens no literal (nor, for the SQLite driver's own
      // scan of the text, a literal in the value).
      {"code after a comment's apostrophe", "/* the visitor's item */ ", "", true},
  };
  if (postgres) {
    contexts.push_back({"E''", "E'", "'", true});
    contexts.push_back({"dollar quotes", "$q$", "$q$", false});
  }
  struct Way {
    const char* name;
    const char* reference;
  };
  const Way kWays[] = {
      {"form field", "{FIELD FORMFIELD=v}"},
      {"form value", "{v}"},
      {"cookie", "{FIELD COOKIE=c}"},
      {"batch pair", "{FIELD FORMFIELD=b}"},
      {"column carried on", "{FIELD COLUMN=v RESULT=src HTMLESCAPE=no}"},
      {"number format", "{FIELD FORMFIELD=v FORMAT=%.2f}"},
  };
  int id = 0;
  int rows = 0;  // in the store
  for (const std::string& payload : kPayloads) {
    // The form decoding ends a value at a NUL: a form field holds what comes before it.
    const std::string as_form = payload.substr(0, payload.find('\0'));
    const std::string form = "v=" + PercentEncoded(payload);
    // The row a column value is carried from.
    const int source_id = ++id;
    NewRequest();
    RunTemplate("<QUERY " + Source() + " SQL=\"insert into " + store_ + " (id, v) values (" +
                    std::to_string(source_id) + ", '{FIELD FORMFIELD=v}')\" RESULT=s>",
                form);
    const bool source_stored = Stored(source_id) == as_form;
    if (source_stored) ++rows;
    for (const Context& context : contexts) {
      // One request per place: a query for each way, each storing its own row.
      NewRequest();
      request_->cookies.AddPair("c", payload);
      request_->command_line_fields.AddPair("b", payload);
      std::string text = "<QUERY " + Source() + " SQL=\"select v from " + store_ +
                         " where id = " + std::to_string(source_id) + "\" RESULT=src>";
      const int first_id = id + 1;
      for (const Way& way : kWays) {
        const std::string row = std::to_string(++id);
        text += "<QUERY " + Source() + " SQL=\"insert into " + store_ + " (id, v) values (" + row +
                ", " + context.before + way.reference + context.after + ")\" RESULT=r" + row + ">";
      }
      RunTemplate(text, form);
      for (std::size_t w = 0; w < std::size(kWays); ++w) {
        const std::string name = kWays[w].name;
        const int row = first_id + static_cast<int>(w);
        SCOPED_TRACE(name + " in " + context.name + " <- " + payload.substr(0, 60));
        // "v=" is a field without a value: the empty text, without format.
        std::string expected = as_form;
        if (name == "number format" && !as_form.empty()) {
          expected = FormatValue(as_form, "%.2f").str();
        } else if (name == "cookie" || name == "batch pair") {
          expected = payload;
        } else if (name == "column carried on" && !source_stored) {
          expected.clear();  // no row to carry from: no value
        }
        // A reference that finds nothing is an error of the page, but the statement runs as
        // it reads: what counts is whether it ran.
        std::string result_name = "r";
        result_name += std::to_string(row);
        const CStatement* statement = Set(result_name);
        const bool refused = statement == nullptr || !statement->GetErrorText().IsEmpty();
        const std::string why =
            error_.str() + (statement != nullptr ? statement->GetErrorText().str() : "");
        const std::string stored = Stored(row);
        if (refused) {
          EXPECT_EQ(stored, "<none>") << why;
        } else {
          ++rows;
          if (name == "number format" && (context.before.empty() || context.before[0] == '/')) {
            // A number in code is the database's number: 0.00 may come back as 0.0.
            EXPECT_EQ(std::strtod(stored.c_str(), nullptr), std::strtod(expected.c_str(), nullptr));
          } else if (expected.empty()) {
            // No value at all: the template's own text stands.
            EXPECT_THAT(stored, testing::AnyOf("", "c"));
          } else {
            EXPECT_EQ(stored, expected);
          }
        }
        // An empty form value outside a literal is no value at all in the {name} form.
        const bool storable = context.keeps_data && IsUtf8(expected) && !expected.empty() &&
                              expected.find('\0') == std::string::npos &&
                              (name != "column carried on" || source_stored);
        if (storable) {
          EXPECT_FALSE(refused) << why;
        }
      }
      EXPECT_EQ(Untouched(), "1/1/" + std::to_string(rows)) << context.name;
    }
  }
}

// A statement of the template may change how the session reads backslashes: the rule is asked
// again before the next values go in, on the same connection.
TEST_P(HostileValuesTest, ATemplateThatChangesTheSessionsRuleIsQuotedByTheNewRule) {
  if (!HasLogin()) GTEST_SKIP() << "SQLite has no session rule";
  const std::string kValue = "C:\\temp\\new \\' OR 1=1 -- ";
  const std::vector<std::string> kChanges =
      GetParam().is_postgres
          ? std::vector<std::string>{"SET standard_conforming_strings = off",
                                     "SET standard_conforming_strings = on"}
          : std::vector<std::string>{"SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'",
                                     "SET SESSION sql_mode = 'ANSI_QUOTES'",
                                     "SET SESSION sql_mode = ''"};
  int id = 0;
  std::string text;
  for (const std::string& change : kChanges) {
    text += "<QUERY " + Source() + " RESULT=c" + std::to_string(id) + " SQL=\"" + change + "\">";
    for (const char* place : {"'{v}'", "{v}"}) {
      ++id;
      text += "<QUERY " + Source() + " RESULT=r" + std::to_string(id) + " SQL=\"insert into " +
              store_ + " (id, v) values (" + std::to_string(id) + ", " + place + ")\">";
    }
  }
  RunTemplate(text, "v=" + PercentEncoded(kValue));
  EXPECT_EQ(error_, "");
  EXPECT_EQ(request_->statements.CollectErrorTexts(
                CurrentResourceStrings().Get(kResSeparator).view(), nullptr),
            "");
  for (int row = 1; row <= id; ++row) EXPECT_EQ(Stored(row), kValue) << row;
  EXPECT_EQ(Untouched(), "1/1/" + std::to_string(id));
}

INSTANTIATE_TEST_SUITE_P(Databases, HostileValuesTest,
                         testing::Values(kSqliteDriver, kPostgresDriver, kPostgresBackslashDriver,
                                         kMariaDbDriver, kMariaDbAnsiDriver),
                         DriverName);

}  // namespace
