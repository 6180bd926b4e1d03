/* plain_odbc_page: the page of bench/query_page.html written by hand, as a CGI program that
 * knows its one page would be: the baseline of bench/query_page.sh. It makes the ODBC calls
 * tabloom makes for that template (environment, connection to the data source "Default",
 * one statement, the column count, each column's name and display size, the first row, one
 * SQLGetData per field into a buffer sized from the display size, the frees) and writes the
 * same bytes: the header, the template's text without its engine tags, and the four values
 * HTML-escaped where the field tags stand. Nothing else: no template to read, no resource
 * strings, no lock between processes. */
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_COLUMNS 16
#define MAX_VALUE_CHARS 65536

static const char kSql[] = "SELECT id, name, price, note FROM item WHERE id = 7";

/* The template's text around its four field tags, in page order, the line end after its last
 * tag included: a template's text after its last tag is part of the page. */
static const char* const kPieces[] = {
    "<HTML><HEAD><TITLE>Item</TITLE></HEAD>\n<BODY>\n\n\n<H1>",
    "</H1>\n<P>Item ",
    " costs ",
    ".</P>\n<P>",
    "</P>\n</BODY></HTML>\n",
};
static const char* const kFields[] = {"name", "id", "price", "note"};
#define FIELD_COUNT (sizeof kFields / sizeof kFields[0])

struct Column {
  char name[256];
  SQLLEN display_size;
};

static void Fail(const char* what) {
  fprintf(stderr, "plain_odbc_page: %s failed\n", what);
  exit(1);
}

static void WriteEscaped(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    switch (text[i]) {
      case '"':
        fputs("&quot;", stdout);
        break;
      case '&':
        fputs("&amp;", stdout);
        break;
      case '<':
        fputs("&lt;", stdout);
        break;
      case '>':
        fputs("&gt;", stdout);
        break;
      default:
        putchar(text[i]);
    }
  }
}

int main(void) {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocEnv(&env))) Fail("SQLAllocEnv");
  if (!SQL_SUCCEEDED(SQLAllocConnect(env, &dbc))) Fail("SQLAllocConnect");
  if (!SQL_SUCCEEDED(SQLConnect(dbc, (SQLCHAR*)"Default", SQL_NTS, (SQLCHAR*)"", SQL_NTS,
                                (SQLCHAR*)"", SQL_NTS))) {
    Fail("SQLConnect");
  }
  if (!SQL_SUCCEEDED(SQLAllocStmt(dbc, &stmt))) Fail("SQLAllocStmt");
  if (!SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)kSql, SQL_NTS))) Fail("SQLExecDirect");

  SQLLEN column_count = 0;
  SQLColAttributes(stmt, 0, SQL_COLUMN_COUNT, NULL, 0, NULL, &column_count);
  if (column_count <= 0 || column_count > MAX_COLUMNS) Fail("SQLColAttributes");
  struct Column columns[MAX_COLUMNS];
  SQLLEN widest = 0;
  for (SQLUSMALLINT c = 1; c <= column_count; ++c) {
    struct Column* column = &columns[c - 1];
    SQLSMALLINT name_length = 0;
    column->name[0] = '\0';
    column->display_size = 0;
    SQLColAttributes(stmt, c, SQL_COLUMN_NAME, column->name, sizeof column->name, &name_length,
                     NULL);
    SQLColAttributes(stmt, c, SQL_COLUMN_DISPLAY_SIZE, NULL, 0, NULL, &column->display_size);
    if (column->display_size < 0 || column->display_size > MAX_VALUE_CHARS) {
      column->display_size = MAX_VALUE_CHARS;
    }
    if (column->display_size > widest) widest = column->display_size;
  }
  if (!SQL_SUCCEEDED(SQLFetch(stmt))) Fail("SQLFetch");

  char* buffer = malloc((size_t)widest + 1);
  if (buffer == NULL) Fail("malloc");
  fputs("Content-type: text/html\n\n", stdout);
  for (size_t f = 0; f < FIELD_COUNT; ++f) {
    fputs(kPieces[f], stdout);
    SQLUSMALLINT c = 1;
    while (c <= column_count && strcmp(columns[c - 1].name, kFields[f]) != 0) ++c;
    if (c > column_count) Fail("column lookup");
    SQLLEN indicator = 0;
    buffer[0] = '\0';
    if (!SQL_SUCCEEDED(
            SQLGetData(stmt, c, SQL_C_CHAR, buffer, columns[c - 1].display_size + 1, &indicator))) {
      Fail("SQLGetData");
    }
    if (indicator != SQL_NULL_DATA) {
      WriteEscaped(buffer, strnlen(buffer, (size_t)columns[c - 1].display_size));
    }
  }
  fputs(kPieces[FIELD_COUNT], stdout);
  free(buffer);

  SQLFreeStmt(stmt, SQL_DROP);
  SQLDisconnect(dbc);
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
  return fflush(stdout) == 0 ? 0 : 1;
}
