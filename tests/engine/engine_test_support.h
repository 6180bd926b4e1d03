// Shared pieces of the engine tests: the tag, attribute and message texts they use, and a
// fixture that runs template texts through the engine against a real driver.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "cgi/form_field_list.h"
#include "collections/name_value_array.h"
#include "db/connection_table.h"
#include "db/db_test_support.h"
#include "db/statement_table.h"
#include "engine/operations.h"
#include "request/request.h"
#include "resources/resource_strings.h"
#include "template/template_doc.h"

// The shipped names of the template language, and short messages a test can spell out.
inline const std::map<int, std::string> kEngineResourceStrings = {
    {kResSeparator, "<BR>"},
    {kResOutOfMemory, "out of memory"},
    {kResTagQuery, "QUERY"},
    {kResTagDatabase, "DATABASE"},
    {kResTagField, "FIELD"},
    {kResTagLoop, "LOOP"},
    {kResTagLoopEnd, "/LOOP"},
    {kResAttrSql, "SQL"},
    {kResAttrResult, "RESULT"},
    {kResAttrDataSource, "DATASOURCE"},
    {kResAttrUser, "USER"},
    {kResAttrPassword, "PASSWORD"},
    {kResAttrColumn, "COLUMN"},
    {kResMsgNoErrorPage, "bad block"},
    {kResMsgNoDataSource, "no data source"},
    {kResMsgResultExists, "result exists"},
    {kResMsgNoSql, "no SQL"},
    {kResFmtReturnCode, "code %d"},
    {kResMsgStatementNoSql, "no SQL text"},
    {kResAttrFormField, "FORMFIELD"},
    {kResMsgNoSource, "no source"},
    {kResMsgNoColumnValue, "no column value"},
    {kResMsgNoFormField, "no form field"},
    {kResTagBlockBegin, "TRANSACTION"},
    {kResTagBlockEnd, "/TRANSACTION"},
    {kResAttrChooseText, "THEN"},
    {kResTagChoose, "CHOOSE"},
    {kResAttrChooseDefault, "ELSE"},
    {kResAttrRunIf, "WHEN"},
    {kResAttrAdvance, "ADVANCE"},
    {kResAttrEscapeHtml, "HTMLESCAPE"},
    {kResAttrDoubleQuotes, "DOUBLEQUOTES"},
};

// The texts of a document's elements, one after the other.
inline std::string DocumentText(const CTemplateDoc& document) {
  std::string text;
  for (const CTemplateElement& element : document.GetElements()) text += element.GetText().str();
  return text;
}

// One request's engine run on a template text, against the driver of the test parameter, with
// a table of its own holding the rows (1, 'one') and (2, 'two').
class EngineTest : public DbDriverTest {
 protected:
  void SetUp() override {
    DbDriverTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateTable("items", "id integer, name varchar(60)", {"(1, 'one')", "(2, 'two')"});
    lock_.events.clear();
  }
  void TearDown() override {
    EndRequest();
    DbDriverTest::TearDown();
  }

  // The attributes that name the test's data source in a template.
  std::string Source() const {
    if (!HasLogin()) return std::string("DATASOURCE=") + Dsn();
    return std::string("DATASOURCE=") + Dsn() + " USER=" + User().str() +
           " PASSWORD=" + Password().str();
  }
  std::string Insert(int id, const std::string& name = "x") const {
    return "insert into " + table_ + " values (" + std::to_string(id) + ", '" + name + "')";
  }
  // Rows of the table that match `where`, counted through a connection of its own.
  std::string Count(const std::string& where) {
    return QueryOnNewConnection("select count(*) as n from " + table_ + " where " + where);
  }

  void RunTemplate(const std::string& text, const std::string& form = "") {
    document_ = CTemplateDoc::FromText(text);
    if (!request_) request_ = std::make_unique<CRequest>();  // the one after EndRequest
    request_->form = std::make_unique<CFormFieldList>(form);
    RunOperations(env_, document_, *request_, error_, kTopLevel, nullptr, lock_);
  }
  // The end of the request: result sets first, then the data sources, as the driver does.
  void EndRequest() { request_.reset(); }
  // A request after the last: its own tables of data sources and result sets, no cookies.
  void NewRequest() {
    EndRequest();
    request_ = std::make_unique<CRequest>();
  }
  CStatement* Set(const std::string& name) const {
    return request_->statements.GetNamedObject(name);
  }
  std::string Value(const std::string& set, const std::string& column) const {
    CStatement* statement = Set(set);
    if (statement == nullptr) return "<no set>";
    const CString* value = statement->GetColumnValue(column);
    return value == nullptr ? "<no value>" : value->str();
  }
  std::string DocumentText() const { return ::DocumentText(document_); }

  CScopedResourceStrings engine_strings_{kEngineResourceStrings};
  CTemplateDoc document_;
  // The request the templates run in: its fields, cookies, data sources and result sets.
  std::unique_ptr<CRequest> request_ = std::make_unique<CRequest>();
  CString error_;
};
