// The database check: SQLPrepare and SQLDescribeCol on a connection of the statement's data
// source. Nothing is executed, so nothing is changed and no lock is taken.
#include "check/database_check.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "db/odbc_connection.h"
#include "db/odbc_error.h"
#include "db/odbc_handles.h"

namespace {

// The diagnostics are HTML (the database layer escapes them for error pages); the check prints
// plain text.
std::string PlainText(std::string_view html) {
  // Each reference is read back in one pass, and its result is not looked at again: "&amp;lt;"
  // becomes "&lt;", not "<".
  static constexpr struct {
    std::string_view reference;
    char byte;
  } kReferences[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
  std::string out;
  // No increment here: the step is either the length of a reference or one byte, and both are
  // taken in the body.
  for (std::size_t i = 0; i < html.size();) {
    bool read_back = false;
    for (const auto& r : kReferences) {
      if (html.substr(i).starts_with(r.reference)) {
        out += r.byte;
        i += r.reference.size();
        read_back = true;
        break;
      }
    }
    if (!read_back) out += html[i++];
  }
  return out;
}

// What preparing one statement gave: either an error text or the names of its columns. No error
// and no columns means a statement that returns no rows, such as an UPDATE.
struct CDescribed {
  std::string error;  // empty: prepared
  std::vector<std::string> columns;
};

// Prepares one statement on an open connection and reads its column names. A failure comes back as
// text in the result, so the caller can report it at the statement's place and go on.
CDescribed Describe(const CResourceStringTable& strings, const COdbcConnection& connection,
                    const std::string& sql) {
  CDescribed described;
  SQLHSTMT raw = SQL_NULL_HSTMT;
  // When this fails there is no statement handle to read diagnostics from, so the error text is
  // built from the environment and the connection alone.
  SQLRETURN rc = SQLAllocStmt(connection.GetHandle(), &raw);
  if (!OdbcSucceeded(rc)) {
    described.error =
        PlainText(BuildOdbcErrorText(strings, rc, "", connection.GetEnvironmentHandle(),
                                     connection.GetHandle(), SQL_NULL_HSTMT)
                      .view());
    return described;
  }
  // Lives to the end of the function, past the last use of raw, including the reading of
  // diagnostics after a failed prepare.
  const COdbcStmtHandle statement(raw);
  const CString text(sql);
  rc = SQLPrepare(raw, AsSqlText(text), SQL_NTS);
  SQLSMALLINT count = 0;
  // Asked only after a successful prepare. rc then holds the result of whichever call came last,
  // and the one test below covers both.
  if (OdbcSucceeded(rc)) rc = SQLNumResultCols(raw, &count);
  if (!OdbcSucceeded(rc)) {
    described.error =
        PlainText(BuildOdbcErrorText(strings, rc, sql, connection.GetEnvironmentHandle(),
                                     connection.GetHandle(), raw)
                      .view());
    return described;
  }
  // ODBC numbers result columns from 1. A count of 0 skips the loop.
  for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(count); ++i) {
    SQLCHAR name[256] = {};
    SQLSMALLINT name_length = 0;
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    SQLSMALLINT nullable = 0;
    rc = SQLDescribeCol(raw, i, name, sizeof name, &name_length, &type, &size, &digits, &nullable);
    if (!OdbcSucceeded(rc)) break;
    described.columns.emplace_back(reinterpret_cast<const char*>(name));
  }
  return described;
}

}  // namespace

// Works in two passes: first the statements are prepared and their columns kept by result-set
// name, then the named columns are compared with them. A field may thus stand before the query it
// reads.
std::vector<CFinding> CheckStatements(const CResourceStringTable& strings,
                                      const CTemplateCheck& check,
                                      const COdbcEnvironment& environment) {
  std::vector<CFinding> findings;
  const SQLHENV henv = environment.GetHandle();
  // Without an environment no connection can be tried, so one finding with a default position
  // stands for all statements.
  if (henv == SQL_NULL_HENV) {
    findings.push_back(
        CFinding{{}, FindingSeverity::kError, PlainText(strings.Get(kResMsgOdbcEnv).view())});
    return findings;
  }
  using CKey = std::tuple<std::string, std::string, std::string>;
  // Keyed by data source, user and password, so statements that share all three share one
  // connection. A connection that failed stays in the map too, which is why its error is reported
  // once, at the first statement that needed it.
  std::map<CKey, std::unique_ptr<COdbcConnection>> connections;
  std::map<std::string, CDescribed> sets;  // by result-set name, the statements prepared
  for (const CCheckedStatement& statement : check.statements) {
    const CKey key{statement.data_source, statement.user, statement.password};
    auto [found, inserted] = connections.try_emplace(key);
    if (inserted) {
      found->second = std::make_unique<COdbcConnection>(henv, CString(statement.data_source),
                                                        CString(statement.user),
                                                        CString(statement.password), strings);
      if (!found->second->IsOpen()) {
        findings.push_back(CFinding{
            statement.position, FindingSeverity::kError,
            "the data source " + statement.data_source +
                " cannot be connected to: " + PlainText(found->second->GetErrorText().view())});
      }
    }
    if (!found->second->IsOpen()) continue;
    CDescribed described = Describe(strings, *found->second, statement.sql);
    if (!described.error.empty()) {
      findings.push_back(CFinding{statement.position, FindingSeverity::kError,
                                  "the database refuses the statement: " + described.error});
      // A refused statement leaves no set behind, so its fields do not add errors of their own to
      // the one just reported.
      continue;
    }
    // emplace keeps an entry that is already there: when several statements share a result name,
    // the columns of the first one prepared are compared.
    sets.emplace(statement.result_name, std::move(described));
  }
  for (const CNamedColumn& column : check.columns) {
    const auto set = sets.find(column.result_name);
    // Nothing is known of the columns when the set was not prepared, and nothing is said of them.
    if (set == sets.end() || set->second.columns.empty()) continue;
    const std::vector<std::string>& names = set->second.columns;
    if (std::find(names.begin(), names.end(), column.column) != names.end()) continue;
    const std::string which = column.result_name.empty() ? "the default result set"
                                                         : "the result set " + column.result_name;
    std::string message = which + " returns no column " + column.column;
    // This second look ignores letter case and only chooses the wording. A field naming "Name" on
    // a set that returns "NAME" is told to write NAME; without such a match the message lists what
    // the set returns.
    const auto other_case = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
      return EqualsIgnoreCase(name, column.column);
    });
    if (other_case != names.end()) {
      message += "; names are compared exactly: write " + *other_case;
    } else {
      message += " (it returns ";
      for (std::size_t i = 0; i < names.size(); ++i) message += (i == 0 ? "" : ", ") + names[i];
      message += ")";
    }
    findings.push_back(CFinding{column.position, FindingSeverity::kError, std::move(message)});
  }
  return findings;
}
