// Request values entering statement texts, executed on the SQLite and PostgreSQL drivers: what
// is stored is exactly the value, and the statement does nothing else.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cgi/form_field_list.h"
#include "collections/inserted_text.h"
#include "db/statement_table.h"
#include "substitution/field_substitution.h"
#include "substitution/sql_quoting.h"
#include "substitution/substitution_test_support.h"
#include "support/percent_encoded.h"

namespace {

class StatementValuesTest : public DbDriverTest {
 protected:
  void SetUp() override {
    DbDriverTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    data_source_ = MakeDataSource(CDataSource::kLockPerStatement);
    CreateTable("hostile", "id integer, name varchar(200)");
  }

  // The statement text of a query element as the engine runs it: field references substituted
  // in statement mode, then the form-value references, then the marks removed.
  std::string StatementText(const std::string& sql, const std::string& form) {
    CTemplateElement query = ReadOneElement("<QUERY SQL=\"" + sql + "\">");
    CRequest request;
    request.form = std::make_unique<CFormFieldList>(form);
    CString error_text;
    int row_used = 0;
    SubstituteAttributes(query, request, error_text, row_used);
    EXPECT_EQ(error_text, "");
    const CString text = SubstituteFormValues(request.form.get(), query.GetAttributeValue("SQL"));
    return UnmarkInsertedValues(text).str();
  }

  CScopedResourceStrings render_strings_{kRenderResourceStrings};
  std::unique_ptr<CDataSource> data_source_;
};

TEST_P(StatementValuesTest, HostileValuesAreStoredAsTheyAreAndChangeNothingElse) {
  const std::string kValues[] = {
      "O'Brien",     "x'); DROP TABLE " + table_ + "; --",
      "' OR '1'='1", "''",
      "a\\'b",       "{FIELD COLUMN=secret RESULT=items}",
      "{name}",      "} {name} {",
      "12",          "-3.5",
      "1 OR 1=1",    "",
  };
  // Each way a template can put the request's value into its statement.
  const std::string kPlaces[] = {
      "'{FIELD FORMFIELD=name}'",
      "{FIELD FORMFIELD=name}",
      "'{name}'",
      "{name}",
  };
  int id = 0;
  int stored = 0;
  for (const std::string& place : kPlaces) {
    for (const std::string& value : kValues) {
      SCOPED_TRACE(place + " <- " + value);
      ++id;
      const std::string fields = "name=" + PercentEncoded(value);
      const std::string sql = StatementText("insert into " + table_ + " (id, name) values (" +
                                                std::to_string(id) + ", " + place + ")",
                                            fields);
      CStatement insert(*data_source_, CString(sql));
      // An empty value outside a literal is '' in a reference of the field form; the
      // form-value form inserts nothing, which is not a statement either driver takes.
      if (value.empty() && place == "{name}") {
        EXPECT_NE(insert.GetErrorText(), "") << sql;
        continue;
      }
      ASSERT_EQ(insert.GetErrorText(), "") << sql;
      ++stored;
      EXPECT_EQ(
          QueryOnNewConnection("select name from " + table_ + " where id = " + std::to_string(id)),
          value)
          << sql;
      EXPECT_EQ(QueryOnNewConnection("select count(*) from " + table_), std::to_string(stored))
          << sql;
    }
  }
}

// A statement's own "-" before a negative number: "--" would start a comment and drop the rest
// of the statement, here the name and the closing parenthesis.
TEST_P(StatementValuesTest, ANegativeNumberAfterAMinusIsStillANumber) {
  int id = 10;
  for (const std::string place : {"{FIELD FORMFIELD=n}", "{n}"}) {
    SCOPED_TRACE(place);
    const std::string fields = "n=-1";
    const std::string sql = StatementText("insert into " + table_ + " (id, name) values (" +
                                              std::to_string(id) + "-" + place + ", 'kept')",
                                          fields);
    CStatement insert(*data_source_, CString(sql));
    ASSERT_EQ(insert.GetErrorText(), "") << sql;
    EXPECT_EQ(QueryOnNewConnection("select name from " + table_ +
                                   " where id = " + std::to_string(id + 1)),
              "kept")
        << sql;
    id += 10;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, StatementValuesTest,
                         testing::Values(kSqliteDriver, kPostgresDriver), DriverName);

}  // namespace
