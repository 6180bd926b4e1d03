// Shared pieces of the rendering tests: the tag, attribute and message texts they run with,
// and elements read from text as the tokenizer reads them (support/element_reader.h).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "db/db_test_support.h"
#include "db/statement_table.h"
#include "request/request.h"
#include "resources/resource_strings.h"
#include "substitution/field_substitution.h"
#include "support/element_reader.h"
#include "support/scoped_override.h"

// The names of the shipped module, and messages that say which one arose.
inline const std::map<int, std::string> kRenderResourceStrings = {
    {kResSeparator, "<BR>"},
    {kResTagQuery, "QUERY"},
    {kResTagField, "FIELD"},
    {kResAttrSql, "SQL"},
    {kResAttrResult, "RESULT"},
    {kResAttrPassword, "PASSWORD"},
    {kResAttrColumn, "COLUMN"},
    {kResAttrFormField, "FORMFIELD"},
    {kResMsgNoSource, "<I>no source</I>"},
    {kResMsgNoColumnValue, "<I>no column value</I>"},
    {kResMsgNoFormField, "<I>no form field</I>"},
    {kResAttrAdvance, "ADVANCE"},
    {kResAttrEscapeHtml, "HTMLESCAPE"},
    {kResAttrDoubleQuotes, "DOUBLEQUOTES"},
};

// A scratch table on the SQLite data source, named result sets over it in a request of the
// test's own, with its cookies, batch pairs and form: what a page is rendered from. The derived
// test creates its table in SetUp (after this SetUp) and adds its sets; TearDown drops the table.
// `strings` are the module texts the test runs with.
class CResultSetTest : public testing::Test {
 protected:
  CResultSetTest(const std::map<int, std::string>& strings, const std::string& table_stem)
      : strings_(strings), table_(UniqueTableName(table_stem)) {}

  void SetUp() override {
    data_source_ =
        std::make_unique<CDataSource>(COdbcTestConfig::kSqliteDsn, "", "", env_.GetHandle(),
                                      CDataSource::kLockPerStatement, lock_);
  }
  void TearDown() override {
    request_.used_rows.Reset();
    results_.Clear();
    Run("drop table if exists " + table_);
  }

  void Run(const std::string& sql) {
    CStatement statement(*data_source_, CString(sql));
    ASSERT_EQ(statement.GetErrorText(), "") << sql;
  }
  // `no_row`: the first fetch finds no row, which the statement reports as its error.
  void AddSet(const std::string& name, const std::string& sql, bool no_row = false) {
    auto statement = std::make_unique<CStatement>(*data_source_, CString(sql));
    ASSERT_EQ(statement->GetErrorText().IsEmpty(), !no_row) << sql;
    results_.SetNamedObject(name, std::move(statement));
  }

  const COdbcTestConfig& config_ = OdbcTestConfig();  // before the environment is allocated
  CScopedResourceStrings strings_;
  CRecordingLock lock_;
  COdbcEnvironment env_;
  std::unique_ptr<CDataSource> data_source_;
  std::string table_;
  // The request the page is rendered for: its result sets, cookies, batch pairs and form.
  CRequest request_;
  CStatementTable& results_ = request_.statements;
  CNameValueArray& cookies_ = request_.cookies;
  // The request's form fields, read from `text`.
  const CFormFieldList* Form(std::string_view text) {
    request_.form = std::make_unique<CFormFieldList>(text);
    return request_.form.get();
  }
};
