// The operation engine against the SQLite and PostgreSQL ODBC drivers: queries and their
// names, run conditions, the default data source, and transaction blocks, with what each
// leaves in the database as another connection sees it.
#include "engine/operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine_test_support.h"
#include "support/percent_encoded.h"

namespace {

using ::testing::AnyOf;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The end of an error about an element whose last attribute is name=value: as written, or
// quoted when the element was rebuilt to hide a password.
testing::Matcher<std::string> EndsWithAttribute(const std::string& name, const std::string& value) {
  return AnyOf(EndsWith(name + "=" + value + " &gt;"),
               EndsWith(name + "=&quot;" + value + "&quot; &gt;"));
}

TEST_P(EngineTest, QueriesKeepTheirResultSetsUnderTheirNames) {
  RunTemplate("<P>before</P><QUERY " + Source() + " SQL=\"select name from " + table_ +
              " where id = 2\" RESULT=second><QUERY " + Source() + " SQL=\"select id, name from " +
              table_ + " order by id\">");
  EXPECT_EQ(error_, "");
  EXPECT_EQ(Value("second", "name"), "two");
  EXPECT_EQ(Value("", "name"), "one");  // no name: the default result set
  ASSERT_NE(Set(""), nullptr);
  EXPECT_EQ(Set("")->FetchNextRow(), 1);
  EXPECT_EQ(Value("", "name"), "two");
  // Both name the data source: one named entry, one connection.
  EXPECT_EQ(request_->connections.NamedCount(), 1u);
  EXPECT_EQ(&Set("")->GetDataSource(), &Set("second")->GetDataSource());
  EXPECT_EQ(request_->statements.CollectErrorTexts(
                CurrentResourceStrings().Get(kResSeparator).view(), nullptr),
            "");
}

TEST_P(EngineTest, ATemplateWithoutOperationsChangesNothing) {
  error_ = "earlier";
  RunTemplate("<P>text {FIELD COLUMN=name}</P><A HREF=\"x\">");
  EXPECT_EQ(error_, "earlier");
  EXPECT_EQ(request_->connections.NamedCount(), 0u);
  EXPECT_EQ(request_->connections.GetNamedObject(""), nullptr);
  EXPECT_EQ(request_->statements.NamedCount(), 0u);
  EXPECT_EQ(Set(""), nullptr);
}

// A second query under a name in use reports resource string 33 and does not run; the first
// keeps its result. A top-level failure does not stop the queries after it.
TEST_P(EngineTest, AResultSetNameIsUsedOnce) {
  struct Case {
    const char* name;
    const char* result_attribute;
  };
  const Case kCases[] = {{"named", " RESULT=a"}, {"both unnamed", ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NewRequest();
    error_.Empty();
    RunTemplate("<QUERY " + Source() + " SQL=\"" + Insert(10) + "\"" + c.result_attribute +
                "><QUERY " + Source() + " SQL=\"" + Insert(11) + "\"" + c.result_attribute +
                "><QUERY " + Source() + " SQL=\"" + Insert(12) + "\" RESULT=other>");
    EXPECT_THAT(error_.str(), StartsWith("result exists &lt;QUERY "));
    EXPECT_THAT(error_.str(), c.result_attribute[0] == '\0' ? EndsWith(" &gt;")
                                                            : EndsWithAttribute("RESULT", "a"));
    EXPECT_EQ(Count("id = 10"), "1");
    EXPECT_EQ(Count("id = 11"), "0");
    EXPECT_EQ(Count("id = 12"), "1");
    EndRequest();
    auto cleanup = MakeDataSource(CDataSource::kLockPerStatement);
    Run(*cleanup, "delete from " + table_ + " where id >= 10");
  }
}

TEST_P(EngineTest, ARunConditionComparesItsTwoValuesExactly) {
  struct Case {
    const char* name;
    const char* condition;
    bool runs;
  };
  const Case kCases[] = {
      {"different values", " WHEN=a THEN=b", false},
      {"letter case counts", " WHEN=a THEN=A", false},
      {"equal values", " WHEN=a THEN=a", true},
      {"empty right side", " WHEN=a", true},
      {"empty left side", " THEN=b", true},
      {"no condition", "", true},
      {"a form field decides, yes", " WHEN=\"{FIELD FORMFIELD=go}\" THEN=yes", true},
      {"a form field decides, no", " WHEN=\"{FIELD FORMFIELD=stop}\" THEN=yes", false},
  };
  int id = 20;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    request_->statements.Clear();
    RunTemplate("<QUERY " + Source() + " SQL=\"" + Insert(id) + "\"" + c.condition + ">",
                "go=yes&stop=no");
    EXPECT_EQ(error_, "");
    EXPECT_EQ(Count("id = " + std::to_string(id)), c.runs ? "1" : "0");
    EXPECT_EQ(Set("") != nullptr, c.runs);  // a skipped query leaves no result set either
    ++id;
  }
}

TEST_P(EngineTest, AQueryWithoutSqlIsReportedAndTheNextOneRuns) {
  RunTemplate("<QUERY " + Source() + " RESULT=empty><QUERY " + Source() +
              " SQL=\"\" RESULT=blank>" + "<QUERY " + Source() + " SQL=\"" + Insert(30) + "\">");
  EXPECT_THAT(error_.str(), StartsWith("no SQL &lt;QUERY "));
  EXPECT_THAT(error_.str(),
              ContainsRegex("RESULT=(&quot;)?empty(&quot;)? &gt;<BR>no SQL &lt;QUERY "));
  EXPECT_THAT(error_.str(), EndsWithAttribute("RESULT", "blank"));
  EXPECT_EQ(Set("empty"), nullptr);
  EXPECT_EQ(Count("id = 30"), "1");
}

// Form values enter a statement as data, whichever way the template refers to them: quotes
// are doubled, and braces in a value are never taken for a reference, also when the
// form-value scan runs over a text that already holds a value.
TEST_P(EngineTest, FormValuesEnterTheStatementAsData) {
  struct Case {
    const char* name;
    const char* value;
  };
  const Case kCases[] = {
      {"apostrophe", "O'Brien"},
      {"statement break", "x'); drop table items; --"},
      {"field reference", "{FIELD COLUMN=name RESULT=secret}"},
      {"form-value reference", "{id}"},
      {"both quote kinds and a lone brace", "\"a\" 'b' {"},
  };
  RunTemplate("<QUERY " + Source() + " SQL=\"select name from " + table_ +
              " where id = 1\" RESULT=secret>");
  ASSERT_EQ(error_, "");
  int id = 40;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string form = "id=" + std::to_string(id) + "&other=" + std::to_string(id + 1) +
                             "&v=" + PercentEncoded(c.value);
    const std::string result = " RESULT=r" + std::to_string(id);
    RunTemplate("<QUERY " + Source() + " SQL=\"insert into " + table_ + " values ({id}, '{v}')\"" +
                    result + "a><QUERY " + Source() + " SQL=\"insert into " + table_ +
                    " values ({other}, {FIELD FORMFIELD=v})\"" + result + "b>",
                form);
    EXPECT_EQ(error_, "");
    EXPECT_EQ(
        QueryOnNewConnection("select name from " + table_ + " where id = " + std::to_string(id)),
        c.value);
    EXPECT_EQ(QueryOnNewConnection("select name from " + table_ +
                                   " where id = " + std::to_string(id + 1)),
              c.value);
    id += 2;
  }
  EXPECT_EQ(Count("id = 1"), "1");  // the table is still there
}

// The first default-database element declares the data source of every query that names
// none; a query that names it by its own name gets a second data source.
TEST_P(EngineTest, TheDefaultDatabaseElementServesQueriesWithoutADataSource) {
  RunTemplate("<DATABASE " + Source() +
              "><DATABASE DATASOURCE=nosuchsource><QUERY SQL=\"select name from " + table_ +
              " where id = 1\" RESULT=a><QUERY SQL=\"" + Insert(50) + "\" RESULT=b><QUERY " +
              Source() + " SQL=\"select name from " + table_ + " where id = 2\" RESULT=c>");
  EXPECT_EQ(error_, "");
  EXPECT_EQ(request_->statements.CollectErrorTexts(
                CurrentResourceStrings().Get(kResSeparator).view(), nullptr),
            "");
  EXPECT_EQ(Value("a", "name"), "one");
  EXPECT_EQ(Value("c", "name"), "two");
  CDataSource* declared = request_->connections.GetNamedObject("");
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(declared->GetDataSourceName(), Dsn());
  EXPECT_EQ(&Set("a")->GetDataSource(), declared);
  EXPECT_EQ(&Set("b")->GetDataSource(), declared);
  ASSERT_NE(request_->connections.GetNamedObject(Dsn()), nullptr);
  EXPECT_NE(request_->connections.GetNamedObject(Dsn()), declared);
  EXPECT_EQ(request_->connections.NamedCount(), 1u);
  EXPECT_EQ(Count("id = 50"), "1");
}

TEST_P(EngineTest, ABlockThatSucceedsCommitsAndLeavesTheTable) {
  RunTemplate(
      "<P>a</P><TRANSACTION " + Source() + "><QUERY SQL=\"" + Insert(60) +
      "\" RESULT=first><QUERY DATASOURCE=nosuchsource SQL=\"" + Insert(61) +
      "\" RESULT=second><QUERY SQL=\"select id, name from " + table_ +
      " where id between 60 and 69 order by id\" RESULT=rows></TRANSACTION><P>b</P><QUERY " +
      Source() + " SQL=\"" + Insert(62) + "\" RESULT=after>");
  EXPECT_EQ(error_, "");
  EXPECT_EQ(
      request_->connections.CollectErrorTexts(CurrentResourceStrings().Get(kResSeparator).view()),
      "");
  EXPECT_EQ(request_->statements.CollectErrorTexts(
                CurrentResourceStrings().Get(kResSeparator).view(), nullptr),
            "");
  // Committed: another connection sees both rows while the request still runs.
  EXPECT_EQ(Count("id in (60, 61)"), "2");
  EXPECT_EQ(Count("id = 62"), "1");  // the operations after the block run

  // The first row was read before the commit; the later rows still come through the block's
  // connection, which lives on outside the table.
  CStatement* rows = Set("rows");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->GetDriverReadCount(), 2u);
  EXPECT_EQ(Value("rows", "id"), "60");
  EXPECT_EQ(rows->FetchNextRow(), 1);
  EXPECT_EQ(Value("rows", "id"), "61");
  EXPECT_EQ(request_->connections.UnlinkedCount(), 1u);
  ASSERT_NE(Set("after"), nullptr);
  EXPECT_NE(&Set("after")->GetDataSource(), &rows->GetDataSource());
  EXPECT_EQ(&Set("second")->GetDataSource(), &rows->GetDataSource());  // not "nosuchsource"
  EXPECT_EQ(request_->connections.GetNamedObject("nosuchsource"), nullptr);

  // The block's elements are taken out of the template; the rest stays.
  EXPECT_EQ(DocumentText(),
            "<P>a</P><P>b</P><QUERY " + Source() + " SQL=\"" + Insert(62) + "\" RESULT=after>");
  // The block's data source holds its lock until the request ends.
  const std::string dsn = Dsn();
  EXPECT_EQ(lock_.events.front(), "+" + dsn);
  EXPECT_EQ(std::count(lock_.events.begin(), lock_.events.end(), "+" + dsn) -
                std::count(lock_.events.begin(), lock_.events.end(), "-" + dsn),
            1);
  EndRequest();
  EXPECT_EQ(lock_.events.back(), "-" + dsn);
  EXPECT_EQ(Count("id >= 60"), "3");
}

TEST_P(EngineTest, TwoBlocksOnOneDataSourceEachCommit) {
  const std::string block_begin = "<TRANSACTION " + Source() + ">";
  RunTemplate(block_begin + "<QUERY SQL=\"" + Insert(70) + "\" RESULT=a></TRANSACTION>" +
              block_begin + "<QUERY SQL=\"" + Insert(71) + "\" RESULT=b></TRANSACTION>");
  EXPECT_EQ(error_, "");
  EXPECT_EQ(request_->connections.UnlinkedCount(), 2u);
  EXPECT_EQ(request_->connections.NamedCount(), 0u);
  EXPECT_EQ(Count("id in (70, 71)"), "2");
}

TEST_P(EngineTest, ABlockEndWithoutABlockIsIgnored) {
  RunTemplate("</TRANSACTION><QUERY " + Source() + " SQL=\"" + Insert(80) + "\"></TRANSACTION>");
  EXPECT_EQ(error_, "");
  EXPECT_EQ(Count("id = 80"), "1");
  EXPECT_THAT(DocumentText(), StartsWith("</TRANSACTION><QUERY "));
}

// A failed block commits nothing: neither at once, nor when its data source ends with the
// request. The operations after it do not run.
TEST_P(EngineTest, ABlockThatFailsAnywhereLeavesNothingBehind) {
  const std::string begin = "<TRANSACTION " + Source() + ">";
  const std::string end = "</TRANSACTION>";
  const std::string after = "<QUERY " + Source() + " SQL=\"" + Insert(99) + "\" RESULT=after>";
  auto query = [&](const std::string& sql, const std::string& result) {
    return "<QUERY SQL=\"" + sql + "\" RESULT=" + result + ">";
  };
  const std::string no_rows = "select name from " + table_ + " where id = 0";
  struct Case {
    std::string name;
    std::string text;
    std::string error_start;  // of the engine's error text
    std::string error_end;
    bool reports_block;                // the collected texts, with the block begin element
    std::vector<std::string> sets;     // result sets the engine made
    std::vector<std::string> no_sets;  // and did not
  };
  const std::vector<Case> kCases = {
      {"the second query fails in SQL",
       begin + query(Insert(90), "a") + query("insert into nosuchtable values (1)", "b") +
           query(Insert(91), "c") + end + after,
       "",
       " &gt;",
       true,
       {"a", "b"},
       {"c", "after"}},
      {"the first query fails in SQL",
       begin + query("insert into nosuchtable values (1)", "a") + query(Insert(90), "b") + end +
           after,
       "",
       " &gt;",
       true,
       {"a"},
       {"b", "after"}},
      {"the second query has no SQL text",
       begin + query(Insert(90), "a") + "<QUERY RESULT=b>" + query(Insert(91), "c") + end + after,
       "no SQL &lt;QUERY RESULT=b &gt;",
       "no SQL &lt;QUERY RESULT=b &gt;",
       false,
       {"a"},
       {"b", "c", "after"}},
      {"the second query's result name is in use",
       begin + query(Insert(90), "a") + query(Insert(91), "a") + query(Insert(92), "c") + end +
           after,
       "result exists &lt;QUERY SQL=",
       "RESULT=a &gt;",
       false,
       {"a"},
       {"c", "after"}},
      {"the last query finds no row",
       begin + query(Insert(90), "a") + query(no_rows, "b") + end + after,
       "code 100 \"" + no_rows + "\"",
       " &gt;",
       true,
       {"a", "b"},
       {"after"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NewRequest();
    error_.Empty();
    RunTemplate(c.text);
    EXPECT_THAT(error_.str(), StartsWith(c.error_start));
    EXPECT_THAT(error_.str(), EndsWith(c.error_end));
    if (c.reports_block) {
      EXPECT_THAT(error_.str(), HasSubstr("&lt;TRANSACTION DATASOURCE="));
    }
    for (const std::string& set : c.sets) EXPECT_NE(Set(set), nullptr) << set;
    for (const std::string& set : c.no_sets) EXPECT_EQ(Set(set), nullptr) << set;
    // The failed block's data source stays in the table, for the driver to collect, and its
    // work is undone already: a commit now finds nothing of the block to commit.
    CDataSource* block = request_->connections.GetNamedObject(Dsn());
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(request_->connections.UnlinkedCount(), 0u);
    (void)block->CommitTransaction();
    EXPECT_EQ(Count("id >= 90"), "0");
    EndRequest();
    EXPECT_EQ(Count("id >= 90"), "0");
  }
}

// A block whose own work all succeeds commits it, whatever failed before it in the request
// (a lookup that found no row, a statement that failed): the earlier failure is reported with
// the block begin element, keeps its code for the error page, and the operations after the
// block do not run.
TEST_P(EngineTest, ABlockCommitsItsOwnWorkWhateverFailedBeforeIt) {
  const std::string no_rows = "select name from " + table_ + " where id = 0";
  const std::string failing = "select nothing from nosuchtable";
  struct Case {
    std::string name;
    std::string sql_before;
    std::string error_start;
    std::int16_t code;
    int id;  // of the block's rows: id and id + 1
  };
  const std::vector<Case> kCases = {
      {"a query before the block found no row", no_rows, "code 100 \"" + no_rows + "\"", 100, 90},
      {"a query before the block failed in SQL", failing, "", 0, 92},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NewRequest();
    error_.Empty();
    RunTemplate("<QUERY " + Source() + " SQL=\"" + c.sql_before + "\" RESULT=before><TRANSACTION " +
                Source() + "><QUERY SQL=\"" + Insert(c.id) + "\" RESULT=a><QUERY SQL=\"" +
                Insert(c.id + 1) + "\" RESULT=b></TRANSACTION><QUERY " + Source() + " SQL=\"" +
                Insert(99) + "\" RESULT=after>");
    const std::string block_rows =
        "id in (" + std::to_string(c.id) + ", " + std::to_string(c.id + 1) + ")";
    EXPECT_THAT(error_.str(), StartsWith(c.error_start));
    EXPECT_THAT(error_.str(), HasSubstr(c.sql_before));
    EXPECT_THAT(error_.str(), HasSubstr("&lt;TRANSACTION DATASOURCE="));
    EXPECT_THAT(error_.str(), EndsWith(" &gt;"));
    for (const char* set : {"before", "a", "b"}) EXPECT_NE(Set(set), nullptr) << set;
    EXPECT_EQ(Set("after"), nullptr);
    std::int16_t code = 0;
    EXPECT_NE(request_->statements.CollectErrorTexts(
                  CurrentResourceStrings().Get(kResSeparator).view(), &code),
              "");
    EXPECT_EQ(code, c.code);
    // Committed at once: another connection sees the rows while the request still runs.
    EXPECT_EQ(Count(block_rows), "2");
    EXPECT_EQ(request_->connections.UnlinkedCount(), 1u);
    EndRequest();
    EXPECT_EQ(Count(block_rows), "2");
    EXPECT_EQ(Count("id = 99"), "0");
  }
}

// A failed statement's text is reported as the block saw it; the error code of a statement
// without rows stays 100 (the engine never reads values of a row that is not there), so the
// driver can choose the error page for it.
TEST_P(EngineTest, AStatementWithoutRowsKeepsItsCodeInAndBeforeABlock) {
  const std::string no_rows = "select name from " + table_ + " where id = 0";
  RunTemplate("<QUERY " + Source() + " SQL=\"" + no_rows + "\" RESULT=before><TRANSACTION " +
              Source() + "><QUERY SQL=\"" + no_rows + "\" RESULT=inside></TRANSACTION>");
  for (const char* set : {"before", "inside"}) {
    SCOPED_TRACE(set);
    ASSERT_NE(Set(set), nullptr);
    EXPECT_EQ(Set(set)->GetErrorCode(), 100);
    EXPECT_EQ(Set(set)->GetErrorText().str(), "code 100 \"" + no_rows + "\"");
    EXPECT_EQ(Set(set)->GetDriverReadCount(), 0u);
  }
  std::int16_t code = 0;
  EXPECT_NE(request_->statements.CollectErrorTexts(
                CurrentResourceStrings().Get(kResSeparator).view(), &code),
            "");
  EXPECT_EQ(code, 100);
}

// Chained queries: a value of a set without rows is the empty text, so the query that takes
// it runs (and here finds no row as well) and the request's code stays 100, for the template's
// page of that code.
TEST_P(EngineTest, AQueryTakesTheEmptyValueOfASetWithoutRows) {
  const std::string no_rows = "select name from " + table_ + " where id = 0";
  RunTemplate("<QUERY " + Source() + " SQL=\"" + no_rows + "\" RESULT=first><QUERY " + Source() +
              " SQL=\"select id from " + table_ +
              " where name = {FIELD COLUMN=name RESULT=first HTMLESCAPE=no}\" RESULT=second>");
  EXPECT_EQ(error_, "");
  ASSERT_NE(Set("second"), nullptr);
  EXPECT_EQ(Set("second")->GetSqlText().str(), "select id from " + table_ + " where name = ''");
  for (const char* set : {"first", "second"}) {
    SCOPED_TRACE(set);
    EXPECT_EQ(Set(set)->GetErrorCode(), 100);
    EXPECT_THAT(Set(set)->GetErrorText().str(), StartsWith("code 100 \""));
  }
  std::int16_t code = 0;
  EXPECT_THAT(request_->statements
                  .CollectErrorTexts(CurrentResourceStrings().Get(kResSeparator).view(), &code)
                  .str(),
              HasSubstr(no_rows));
  EXPECT_EQ(code, 100);
}

// A query with EMPTY=ok that finds no row has an empty set and no failure: no text, no code
// for an error page, and a block goes on and commits. Only "ok" says so, and only no rows is
// forgiven: a statement that fails stays a failure.
TEST_P(EngineTest, AQueryThatAllowsNoRowsHasAnEmptySetAndNoFailure) {
  const std::string no_rows = "select name from " + table_ + " where id = 0";
  struct Case {
    std::string name;
    std::string query;
    bool fails;
    bool empty;
  };
  const std::vector<Case> kCases = {
      {"no rows allowed", "EMPTY=ok SQL=\"" + no_rows + "\"", false, true},
      {"rows found", "EMPTY=ok SQL=\"select name from " + table_ + "\"", false, false},
      {"another word allows nothing", "EMPTY=yes SQL=\"" + no_rows + "\"", true, false},
      {"from a form field", "EMPTY=\"{FIELD FORMFIELD=e}\" SQL=\"" + no_rows + "\"", false, true},
      {"a failing statement stays a failure", "EMPTY=ok SQL=\"select x from nosuchtable\"", true,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NewRequest();
    error_.Empty();
    RunTemplate("<QUERY " + Source() + " RESULT=list " + c.query + ">", "e=ok");
    EXPECT_EQ(error_, "");
    ASSERT_NE(Set("list"), nullptr);
    std::int16_t code = 0;
    EXPECT_EQ(request_->statements
                  .CollectErrorTexts(CurrentResourceStrings().Get(kResSeparator).view(), &code)
                  .IsEmpty(),
              !c.fails);
    EXPECT_EQ(Set("list")->IsEmpty(), c.empty);
    if (c.empty) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(Set("list")->GetRowsReached(), 0u);
      EXPECT_EQ(Value("list", "name"), "");
      EXPECT_EQ(Set("list")->FetchNextRow(), 0);
    }
    EndRequest();
  }

  // In a block: the empty list is no failure, and the block's work is committed.
  NewRequest();
  error_.Empty();
  RunTemplate("<TRANSACTION " + Source() + "><QUERY EMPTY=ok SQL=\"" + no_rows +
              "\" RESULT=list><QUERY SQL=\"" + Insert(95) + "\" RESULT=a></TRANSACTION>");
  EXPECT_EQ(error_, "");
  EXPECT_EQ(request_->statements.CollectErrorTexts(
                CurrentResourceStrings().Get(kResSeparator).view(), nullptr),
            "");
  EXPECT_EQ(Count("id = 95"), "1");
  EndRequest();
  EXPECT_EQ(Count("id = 95"), "1");
}

TEST_P(EngineTest, ABlockThatIsNotWellFormedRunsNothing) {
  const std::string begin = "<TRANSACTION " + Source() + ">";
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> kCases = {
      {"never closed", begin + "<QUERY SQL=\"" + Insert(100) + "\" RESULT=a>"},
      {"a block begin inside", begin + "<QUERY SQL=\"" + Insert(100) + "\" RESULT=a>" + begin +
                                   "<QUERY SQL=\"" + Insert(101) +
                                   "\" RESULT=b></TRANSACTION></TRANSACTION>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NewRequest();
    error_.Empty();
    lock_.events.clear();
    RunTemplate(c.text + "<QUERY " + Source() + " SQL=\"" + Insert(102) + "\" RESULT=after>");
    EXPECT_THAT(error_.str(), StartsWith("bad block &lt;TRANSACTION DATASOURCE="));
    EXPECT_THAT(error_.str(), EndsWith(" &gt;"));
    EXPECT_THAT(error_.str(), Not(HasSubstr("<BR>")));  // reported once
    EXPECT_EQ(request_->statements.NamedCount(), 0u);
    EXPECT_EQ(request_->connections.NamedCount(), 0u);  // no data source, no lock taken
    EXPECT_TRUE(lock_.events.empty());
    EndRequest();
    EXPECT_EQ(Count("id >= 100"), "0");
  }
}

// A password written in a template never reaches the error text, also through a block's
// report of its element.
TEST_P(EngineTest, APasswordNeverReachesTheErrorText) {
  RunTemplate("<TRANSACTION " + Source() +
              " PASSWORD=tmpl-secret><QUERY SQL=\"insert into nosuchtable values (1)\">" +
              "</TRANSACTION><QUERY " + Source() + " PASSWORD=tmpl-secret RESULT=r>");
  EXPECT_THAT(error_.str(), HasSubstr("&lt;TRANSACTION DATASOURCE="));
  EXPECT_THAT(error_.str(), Not(HasSubstr("tmpl-secret")));
  if (HasLogin()) {
    EXPECT_THAT(error_.str(), Not(HasSubstr(Password().str())));
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, EngineTest,
                         testing::Values(kSqliteDriver, kPostgresDriver, kMariaDbDriver),
                         DriverName);

// The data source "Default" of the SQLite configuration: what a template gets when it names
// no data source at all.
class DefaultDataSourceTest : public EngineTest {};

TEST_P(DefaultDataSourceTest, QueriesWithoutADataSourceShareTheOneNamedDefault) {
  RunTemplate("<QUERY SQL=\"select name from " + table_ + " where id = 1\" RESULT=a><QUERY SQL=\"" +
              Insert(110) + "\" RESULT=b>");
  EXPECT_EQ(error_, "");
  CDataSource* shared = request_->connections.GetNamedObject("");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->GetDataSourceName(), "Default");
  EXPECT_EQ(shared->GetLockMode(), CDataSource::kLockPerStatement);
  EXPECT_EQ(request_->connections.NamedCount(), 0u);
  EXPECT_EQ(&Set("a")->GetDataSource(), shared);
  EXPECT_EQ(&Set("b")->GetDataSource(), shared);
  EXPECT_EQ(Value("a", "name"), "one");
  EXPECT_EQ(Count("id = 110"), "1");
}

TEST_P(DefaultDataSourceTest, ADefaultDatabaseElementWithoutADataSourceIsReported) {
  RunTemplate("<DATABASE USER=u><QUERY SQL=\"select name from " + table_ + " where id = 2\">");
  EXPECT_EQ(error_, "no data source &lt;DATABASE USER=u &gt;");
  ASSERT_NE(request_->connections.GetNamedObject(""), nullptr);
  EXPECT_EQ(request_->connections.GetNamedObject("")->GetDataSourceName(), "Default");
  EXPECT_EQ(Value("", "name"), "two");
}

TEST_P(DefaultDataSourceTest, ABlockBeginWithoutADataSourceStopsTheEngine) {
  RunTemplate("<TRANSACTION USER=u><QUERY SQL=\"" + Insert(120) + "\"></TRANSACTION><QUERY SQL=\"" +
              Insert(121) + "\" RESULT=after>");
  EXPECT_EQ(error_, "no data source &lt;TRANSACTION USER=u &gt;");
  EXPECT_EQ(Set("after"), nullptr);
  EXPECT_EQ(Count("id >= 120"), "0");
}

// A block whose data source cannot connect runs nothing; its message joins the engine's
// earlier ones instead of replacing them.
TEST_P(DefaultDataSourceTest, ABlockThatCannotBeginKeepsTheEarlierMessages) {
  RunTemplate("<QUERY RESULT=a><TRANSACTION DATASOURCE=nosuchsource><QUERY SQL=\"" + Insert(130) +
              "\" RESULT=b></TRANSACTION>");
  EXPECT_THAT(error_.str(), StartsWith("no SQL &lt;QUERY RESULT=a &gt;<BR>"));
  EXPECT_THAT(error_.str(),
              HasSubstr("\"nosuchsource\" &lt;TRANSACTION DATASOURCE=nosuchsource &gt;"));
  EXPECT_EQ(Set("b"), nullptr);
  EXPECT_NE(request_->connections.GetNamedObject("nosuchsource"), nullptr);
  EXPECT_THAT(
      request_->connections.CollectErrorTexts(CurrentResourceStrings().Get(kResSeparator).view())
          .str(),
      EndsWith("\"nosuchsource\""));
}

INSTANTIATE_TEST_SUITE_P(SQLite, DefaultDataSourceTest, testing::Values(kSqliteDriver), DriverName);

// A commit that the server refuses (a deferred constraint, checked only then) leaves nothing
// behind, and the request must not go on as if the block had committed.
class BlockCommitTest : public EngineTest {};

TEST_P(BlockCommitTest, ARefusedCommitIsReportedAndLeavesNothing) {
  const std::string keyed = UniqueTableName("keyed");
  {
    auto setup = MakeDataSource(CDataSource::kLockPerStatement);
    Run(*setup,
        "create table " + keyed + " (id integer primary key deferrable initially deferred)");
  }
  RunTemplate("<TRANSACTION " + Source() + "><QUERY SQL=\"insert into " + keyed +
              " values (1)\" RESULT=a><QUERY SQL=\"insert into " + keyed +
              " values (1)\" RESULT=b><QUERY SQL=\"" + Insert(140) +
              "\" RESULT=c></TRANSACTION><QUERY " + Source() + " SQL=\"" + Insert(141) +
              "\" RESULT=after>");
  EXPECT_THAT(error_.str(), HasSubstr("&lt;TRANSACTION DATASOURCE="));
  EXPECT_THAT(error_.str(), EndsWith(" &gt;"));
  EXPECT_EQ(Set("after"), nullptr);
  EndRequest();
  EXPECT_EQ(Count("id >= 140"), "0");
  EXPECT_EQ(QueryOnNewConnection("select count(*) as n from " + keyed), "0");
  auto cleanup = MakeDataSource(CDataSource::kLockPerStatement);
  Run(*cleanup, "drop table " + keyed);
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, BlockCommitTest, testing::Values(kPostgresDriver), DriverName);

}  // namespace
