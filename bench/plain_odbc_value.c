/* plain_odbc_value BYTES: the statement of value_memory.sh's SQL template, as a C program
 * would send it by hand: "SELECT length('aaa…') AS n" with a literal of BYTES bytes, built once,
 * run with one SQLExecDirect on the data source "Default", its one row fetched and the count
 * printed. Its peak memory less its own copy of the text is what the ODBC driver and the
 * database library hold for a value of that size: the part of tabloom's figure for SQL that no
 * change of tabloom's can take away. The statement stays open to the end, as a query's does
 * while its page is rendered. */
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void Fail(const char* what) {
  fprintf(stderr, "plain_odbc_value: %s failed\n", what);
  exit(1);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: plain_odbc_value BYTES\n");
    return 2;
  }
  const size_t bytes = strtoull(argv[1], NULL, 10);
  static const char kHead[] = "SELECT length('";
  static const char kTail[] = "') AS n";
  const size_t head = sizeof kHead - 1;
  const size_t tail = sizeof kTail - 1;
  char* sql = malloc(head + bytes + tail + 1);
  if (sql == NULL) Fail("malloc");
  memcpy(sql, kHead, head);
  memset(sql + head, 'a', bytes);
  memcpy(sql + head + bytes, kTail, tail + 1);

  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocEnv(&env))) Fail("SQLAllocEnv");
  if (!SQL_SUCCEEDED(SQLAllocConnect(env, &dbc))) Fail("SQLAllocConnect");
  if (!SQL_SUCCEEDED(SQLConnect(dbc, (SQLCHAR*)"Default", SQL_NTS, NULL, 0, NULL, 0))) {
    Fail("SQLConnect");
  }
  if (!SQL_SUCCEEDED(SQLAllocStmt(dbc, &stmt))) Fail("SQLAllocStmt");
  if (!SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)sql, SQL_NTS))) Fail("SQLExecDirect");
  if (!SQL_SUCCEEDED(SQLFetch(stmt))) Fail("SQLFetch");
  char count[32] = "";
  SQLLEN indicator = 0;
  if (!SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_CHAR, count, sizeof count, &indicator))) {
    Fail("SQLGetData");
  }
  printf("%s\n", count);
  SQLFreeStmt(stmt, SQL_DROP);
  SQLDisconnect(dbc);
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
  free(sql);
  return 0;
}
