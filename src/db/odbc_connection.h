// COdbcConnection: one open ODBC connection of a data source, with what the driver says about
// itself.
#pragma once

#include <sql.h>

#include <string>
#include <utility>

#include "collections/cstring.h"
#include "db/odbc_handles.h"
#include "db/reading_rule.h"
#include "db/sql_text.h"
#include "resources/resource_strings.h"

class COdbcConnection {
 public:
  static constexpr int kInfoBytes = 80;

  // Connects; GetErrorText() is empty when the connection is open. `henv` is borrowed and
  // must outlive the connection. `strings` (the calling request's module) forms a failed
  // connect's text and is not kept: a pooled connection outlives the request.
  COdbcConnection(SQLHENV henv, CString data_source_name, CString user_name, CString password,
                  const CResourceStringTable& strings = CurrentResourceStrings());
  // Rolls back a transaction still open (see SetManualCommit), then disconnects and frees.
  ~COdbcConnection();
  COdbcConnection(const COdbcConnection&) = delete;
  COdbcConnection& operator=(const COdbcConnection&) = delete;

  // Reads the driver's ODBC version and DBMS name, and from them the two reading rules.
  void ReadDriverInfo();
  // Sets the request's reading rule by this connection's driver: called when a data source
  // takes up the connection (a new one or a kept one), which makes it the latest connection.
  void ApplyReadingRule(CReadingRule& rule) const;
  // Whether the connection was opened with exactly these credentials (letter case counts).
  bool IsFor(const CString& data_source_name, const CString& user_name,
             const CString& password) const {
    return data_source_name == data_source_name_ && user_name == user_name_ &&
           password == password_;
  }

  CString GetErrorText() const { return error_text_; }
  bool IsOpen() const { return connected_; }
  SQLHDBC GetHandle() const { return handle_.get(); }
  SQLHENV GetEnvironmentHandle() const { return henv_; }
  int GetDeferredReading() const { return deferred_reading_; }
  const char* GetDriverOdbcVersion() const { return driver_odbc_version_; }
  const char* GetDbmsName() const { return dbms_name_; }
  // Recorded by whoever switches autocommit off: the connection then has a transaction that
  // must end before SQLDisconnect (the SQLite driver refuses to disconnect otherwise and the
  // handle could never be freed).
  void SetManualCommit() { manual_commit_ = true; }
  bool IsManualCommit() const { return manual_commit_; }
  // Ends what a request left on the connection, for the next user: rolls back and turns
  // autocommit on again. False when the driver refuses either, and the connection must go.
  bool ResetForReuse();

  const CString& GetDataSourceName() const { return data_source_name_; }
  const CString& GetUserName() const { return user_name_; }
  const CString& GetPassword() const { return password_; }
  // What a reset of the session must set again to be as the connect left it (a statement;
  // empty for nothing). See session_reset.h.
  void SetRestoreStatement(CString statement) { restore_statement_ = std::move(statement); }
  const CString& GetRestoreStatement() const { return restore_statement_; }
  // What has run on the connection since its connect, for drivers whose session changes only
  // by what a statement other than a plain SELECT does (see session_reset.h): a text that is
  // not one, or a transaction begun through the driver, marks the session changed.
  void NoteStatementText(const CString& sql_text);
  void MarkSessionChanged() { session_changed_ = true; }
  bool IsSessionChanged() const { return session_changed_; }
  // The connection serves its request and is then closed, never kept for another.
  void MarkNotReusable() { reusable_ = false; }
  bool IsReusable() const { return reusable_; }

  // The rules by which this session reads statement texts (its database's family, and for
  // MariaDB its sql_mode and character set, for PostgreSQL standard_conforming_strings and the
  // client encoding). Asked of the session when they are not known: after the connect, after a
  // kept connection's reset, after any statement has run since the last asking, since a
  // statement may change them. False with `error` (and the SQLSTATE in `state`) when the
  // session cannot be asked.
  bool GetSqlDialect(const CResourceStringTable& strings, CSqlDialect& dialect, CString& error,
                     std::string& state);
  // A statement ran on the connection: the rules must be asked again before the next values
  // are quoted.
  void ForgetSqlDialect() { dialect_known_ = false; }

 private:
  SQLHENV henv_;
  COdbcConnHandle handle_;
  bool connected_ = false;
  bool manual_commit_ = false;
  bool reusable_ = true;
  bool session_changed_ = false;
  CString data_source_name_;
  CString user_name_;
  CString password_;
  CString error_text_;
  CString restore_statement_;
  char driver_odbc_version_[kInfoBytes] = {};
  char dbms_name_[kInfoBytes] = {};
  int deferred_reading_ = 1;
  CSqlDialect dialect_;
  bool dialect_known_ = false;
};
