/* plain_table_page: the table page of bench/table_page.sh written by hand, as a CGI program
 * that knows its one page would be: the baseline of that benchmark. It does the minimum for
 * the page: connects to the data source "Default", runs the query for the number of rows that
 * QUERY_STRING gives (rows=N), fetches every row, reads the four columns with SQLGetData into
 * buffers of their display sizes but at most 1 KiB (a longer value is read on in further
 * pieces), and prints the header, the page's fixed text and one table row per result row with
 * the values HTML-escaped and the price printed with %.2f. No template, no resource strings, no
 * lock between processes. */
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define COLUMN_COUNT 4
/* The SQLite driver reports 65,536 for a TEXT column and pads every buffer it is given to its
 * end: a buffer of the display size would cost that much per value. */
#define MAX_PIECE_CHARS 1024

static const char kHead[] =
    "Content-type: text/html\n\n"
    "<HTML><HEAD><TITLE>Items</TITLE></HEAD>\n<BODY>\n\n\n<TABLE>\n";
static const char kTail[] = "</TABLE>\n</BODY></HTML>";
/* Before each of the four values, and after the last. */
static const char* const kCells[] = {"<TR><TD>", "</TD><TD>", "</TD><TD>", "</TD><TD>",
                                     "</TD></TR>\n"};
#define PRICE_COLUMN 2

static void Fail(const char* what) {
  fprintf(stderr, "plain_table_page: %s failed\n", what);
  exit(1);
}

/* The text with the four markup characters as entities; runs between them go out whole. */
static void WriteEscaped(const char* text, size_t length) {
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    const char* entity = NULL;
    switch (text[i]) {
      case '"':
        entity = "&quot;";
        break;
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      default:
        continue;
    }
    fwrite(text + start, 1, i - start, stdout);
    fputs(entity, stdout);
    start = i + 1;
  }
  fwrite(text + start, 1, length - start, stdout);
}

int main(void) {
  const char* query = getenv("QUERY_STRING");
  long rows = query != NULL && strncmp(query, "rows=", 5) == 0 ? strtol(query + 5, NULL, 10) : 0;
  if (rows <= 0) Fail("QUERY_STRING rows=N");
  char sql[128];
  snprintf(sql, sizeof sql, "SELECT id, name, price, note FROM item ORDER BY id LIMIT %ld", rows);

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
  if (!SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)sql, SQL_NTS))) Fail("SQLExecDirect");

  char* buffers[COLUMN_COUNT];
  SQLLEN sizes[COLUMN_COUNT];
  for (SQLUSMALLINT c = 1; c <= COLUMN_COUNT; ++c) {
    SQLLEN display_size = 0;
    SQLColAttributes(stmt, c, SQL_COLUMN_DISPLAY_SIZE, NULL, 0, NULL, &display_size);
    if (display_size <= 0 || display_size > MAX_PIECE_CHARS) display_size = MAX_PIECE_CHARS;
    sizes[c - 1] = display_size + 1;
    buffers[c - 1] = malloc((size_t)sizes[c - 1]);
    if (buffers[c - 1] == NULL) Fail("malloc");
  }

  fputs(kHead, stdout);
  while (SQL_SUCCEEDED(SQLFetch(stmt))) {
    for (SQLUSMALLINT c = 1; c <= COLUMN_COUNT; ++c) {
      fputs(kCells[c - 1], stdout);
      char* buffer = buffers[c - 1];
      SQLLEN indicator = 0;
      buffer[0] = '\0';
      SQLRETURN rc = SQLGetData(stmt, c, SQL_C_CHAR, buffer, sizes[c - 1], &indicator);
      if (!SQL_SUCCEEDED(rc)) Fail("SQLGetData");
      if (indicator == SQL_NULL_DATA) continue;
      if (c - 1 == PRICE_COLUMN) {
        printf("%.2f", strtod(buffer, NULL));
        continue;
      }
      /* The pieces of a value longer than the buffer: each call gives the next one. */
      for (;;) {
        const size_t length = strlen(buffer);
        WriteEscaped(buffer, length);
        if (rc != SQL_SUCCESS_WITH_INFO || (SQLLEN)length < sizes[c - 1] - 1) break;
        rc = SQLGetData(stmt, c, SQL_C_CHAR, buffer, sizes[c - 1], &indicator);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) Fail("SQLGetData");
      }
    }
    fputs(kCells[COLUMN_COUNT], stdout);
  }
  fputs(kTail, stdout);

  for (int c = 0; c < COLUMN_COUNT; ++c) free(buffers[c]);
  SQLFreeStmt(stmt, SQL_DROP);
  SQLDisconnect(dbc);
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
  return fflush(stdout) == 0 ? 0 : 1;
}
