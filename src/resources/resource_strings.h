// The numbered strings of the resource module: tag and attribute names, messages, the error
// separator and one format. Loaded once per request (LoadResourceStrings); read everywhere by
// number. The code knows each text only by its number.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "collections/cstring.h"

// Numbers of the strings, by role. The texts come from the module.
enum ResId : int {
  kResSeparator = 1,           // between two joined error texts
  kResOutOfMemory = 2,         // memory exhausted creating a statement
  kResTagQuery = 3,            // query element
  kResTagDatabase = 4,         // default-database element
  kResTagErrorPage = 5,        // error page element
  kResTagErrorText = 6,        // error text placeholder in an error page
  kResTagField = 7,            // field tag; first word of a brace reference
  kResTagLoop = 10,            // loop start
  kResTagLoopEnd = 11,         // loop end
  kResAttrSql = 16,            // query: SQL text
  kResAttrResult = 17,         // query, field: result-set name
  kResAttrDataSource = 18,     // ODBC data source name
  kResAttrUser = 19,           // user name
  kResAttrPassword = 20,       // password
  kResAttrErrorFile = 21,      // error page: path as written
  kResAttrColumn = 22,         // field: column name
  kResMsgNoTemplate = 26,      // the request names no template
  kResMsgTemplateOpen1 = 27,   // a template cannot be opened: text before the path
  kResMsgTemplateOpen2 = 28,   // ... text after the path
  kResMsgDbNoErrorPage = 29,   // database error, no error page could be built
  kResMsgNoErrorPage = 30,     // substitution or render error, no error page could be built
  kResMsgNoDataSource = 32,    // default-database or block begin names no data source
  kResMsgResultExists = 33,    // a query names a result set that already exists
  kResMsgNoSql = 34,           // a query has no SQL text
  kResFmtReturnCode = 37,      // format with one integer conversion: the ODBC return code
  kResMsgOdbcEnv = 38,         // the ODBC environment cannot be allocated
  kResMsgStatementNoSql = 39,  // a statement was created without SQL text
  kResAttrFormField = 40,      // field: form field name
  kResMsgNoSource = 41,        // a field reference names no source
  kResMsgNoColumnValue = 42,   // a column value is not available
  kResMsgNoFormField = 43,     // a form field is not present
  kResMsgCookieNoName = 45,    // a cookie element has no name
  kResTagBlockBegin = 46,      // transaction block begin
  kResTagBlockEnd = 47,        // transaction block end
  kResAttrErrorCode = 48,      // error page: error code served
  kResTagScript = 49,          // script element
  kResTagCookie = 50,          // cookie element
  kResTagChoose = 51,          // choose element
  kResAttrChooseValue = 52,    // choose: tested value
  kResAttrChooseCase = 53,     // choose: case attribute name
  kResAttrChooseText = 54,     // choose: case text; query: right-hand run condition
  kResAttrChooseDefault = 55,  // choose: default text
  kResAttrRunIf = 56,          // query: left-hand run condition
  kResAttrAdvance = 57,        // field: advance flag
  kResTagMail = 58,            // notification mail element
  kResAttrMailSubject = 59,
  kResAttrMailServer = 60,
  kResAttrMailSender = 61,
  kResAttrMailRecipient = 62,
  kResAttrMailText = 63,
  kResAttrMailFrom = 69,
  kResAttrMailHeadFile = 70,
  kResAttrErrorFileRoot = 71,  // error page: path below the document root
  kResAttrEscapeHtml = 72,     // field: HTML escaping
  kResAttrDoubleQuotes = 73,   // field: quote doubling
};

constexpr int kResFirstId = 1;
constexpr int kResLastId = 73;

// Names added after the 71 strings above. Each is optional: a module that lacks one (or has it
// empty) still loads, and the built-in text is used; a module may rename it, as it does every
// other name. Numbers from 100 up, a block of twenty per feature, so that a module written for
// a later version never gives an old number a new meaning.
enum ResOptionalId : int {
  kResFirstOptionalId = 100,
  // 100..119: the page's status, redirects, content types and escape modes.
  kResAttrStatus = 100,       // error page, response, redirect: the HTTP status
  kResTagResponse = 101,      // response element: the page's own status and content type
  kResAttrContentType = 102,  // response: the content type (and charset) of the page
  kResTagRedirect = 103,      // redirect element: ends the request with a 3xx and a Location
  kResAttrLocation = 104,     // redirect: where to, with field references URL-encoded
  kResAttrEscape = 105,       // field: escape mode (url, json, csv, js)
  // 120..139: cookie attributes and result sets allowed to be empty.
  kResAttrEmptyOk = 120,       // query: "ok" when no rows is no error
  kResAttrRowCount = 121,      // field: "yes" gives the number of rows of its set reached
  kResAttrCookieMaxAge = 122,  // cookie: lifetime in seconds (Max-Age and Expires)
  kResAttrHttpOnly = 123,      // cookie: "yes" hides it from the page's scripts
  kResAttrSameSite = 124,      // cookie: Lax, Strict or None
  kResAttrCookieEncode = 125,  // cookie: "url" percent-encodes the value
  kResAttrCookieDecode = 126,  // field: "url" percent-decodes a cookie's value
  // 140..159: forms as browsers send them (multipart bodies, repeated fields).
  kResAttrFieldIndex = 140,  // field: which value of a repeated form field, from 1
  kResAttrFieldJoin = 141,   // field: every value of a repeated form field, this text between
  kResAttrKeepFile = 142,    // query: the file fields whose uploaded files outlive the request
  kResLastOptionalId = 199,
};
struct COptionalResourceString {
  int id;
  const char* built_in;  // the name used where the module has none
};
// The optional strings, in number order.
std::span<const COptionalResourceString> OptionalResourceStrings();

// Buffer limits of the module's strings: a longer text is cut to the limit, not refused.
constexpr int kResShortBytes = 80;   // 1..23, 40, 46..73
constexpr int kResLongBytes = 4096;  // 26..39, 41..45

// The 71 numbers in the order they are read from a module (24 and 25 are never read).
const int* ResourceReadOrder(int* count);
// The buffer size of a number: 80 or 4096; 80 for an optional string; 0 for 24, 25 and every
// other number outside 1..73.
int ResourceBufferBytes(int id);

// The numbered strings of one module as a load filled them. A worker keeps one per module it
// has read (CResourceModuleCache); a request reads the one its load step made current
// (UseResourceStrings) and never writes it.
class CResourceStringTable {
 public:
  // Every optional string at its built-in text, every other one empty.
  CResourceStringTable() { Clear(); }

  // Empty for a number that has no buffer (ResourceBufferBytes 0).
  const CString& Get(int id) const;
  // Stores a text, cut to the number's buffer limit (before a UTF-8 character that would not
  // fit whole); a number without a buffer is ignored.
  void Set(int id, std::string_view text);
  void Clear();

 private:
  std::array<CString, kResLastOptionalId + 1> strings_;
};

// The table GetResourceString reads from now on; `table` is borrowed and must stay until
// another is made current or it is forgotten.
void UseResourceStrings(const CResourceStringTable& table);
const CResourceStringTable& CurrentResourceStrings();
// A table about to go is current no more: the process's own table is current again.
void ForgetResourceStrings(const CResourceStringTable& table);
// The process's own table: what a load without a worker's cache fills, and a test's.
CResourceStringTable& ProcessResourceStrings();

// The loaded text of a number in the current table (empty when nothing is loaded; an optional
// string's built-in text until a module is loaded).
const CString& GetResourceString(int id);
// Stores a text in the process's own table (the one a load without a worker's cache fills, and
// a test's), which becomes the current one. Used by the loader and by tests.
void SetResourceString(int id, std::string_view text);
void ClearResourceStrings();
