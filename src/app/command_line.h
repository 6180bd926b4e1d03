// Reading the command line: the batch invocation's words, and telling them apart from the
// search words a web server passes as arguments.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cgi/cgi_request_io.h"
#include "collections/cstring.h"
#include "collections/name_value_array.h"
#include "collections/word_list.h"

// Longest name or value of a command-line pair, and longest output file name: longer words
// are refused rather than cut, since a cut name would silently address another field or file.
constexpr std::size_t kMaxPairWordChars = 1023;
constexpr std::size_t kMaxOutputNameChars = 255;

enum class ParseOutcome {
  kRun,      // go on with the request
  kRefused,  // the process ends with exit status 1, standard output untouched
  kHelp,     // usage on standard output, exit status 0
  kVersion,  // version on standard output, exit status 0
};

// Why a command line was refused, so that the hint can say what to mend.
enum class Refusal {
  kNone,
  kSingleWord,         // one word that is neither --help nor --version
  kEvenWordCount,      // a pair lacks its value, or the output file is missing
  kTooManyWords,       // more than CWordList::kMaxWords
  kOutputNameTooLong,  // more than kMaxOutputNameChars
  kPairWordTooLong,    // a name or value of more than kMaxPairWordChars
};

struct CCommandLine {
  CString template_path;
  std::optional<CString> output_name;  // none in a CGI invocation
  CString resource_mode;
  CString output_mode;
  // Set with ParseOutcome::kRefused. For kPairWordTooLong, refused_word is the position of the
  // first such word on the command line, counted from 1.
  Refusal refusal = Refusal::kNone;
  int refused_word = 0;
};

// Fills `out` from the words; the name/value pairs from the fourth word on go into `fields`
// (the request's command-line fields). A refused command line adds nothing to `fields`.
ParseOutcome ParseCommandLine(const CWordList& words, CCommandLine& out, CNameValueArray& fields);

// The one line for standard error on a refused command line of `word_count` words: what was
// wrong and where the usage is. It says what it counts (the words after the program's name,
// which end at each space, so not always the arguments as typed) and quotes no word: a
// refused word may be any size.
CString RefusalHint(const CCommandLine& refused, int word_count);

// The program's arguments as the command-line text: joined by single spaces. When
// `gateway_interface` is set and the arguments are the search words of `query_string` (what a
// web server passes for a query without "="), all of them or the first ones, the text is
// empty: those words are a visitor's input, never a batch invocation.
CString CommandLineText(const std::vector<std::string_view>& args, const char* gateway_interface,
                        const char* query_string);

// What the program's arguments make of a process: the command-line text for RunRequest, and
// where a CGI request finds its template.
struct CInvocation {
  CString command_line;  // empty: a CGI request
  TemplateVariable template_variable = TemplateVariable::kPathTranslated;
};

// The program's arguments read with the CGI variables that tell a web server's from a shell's
// (each null when unset). Search words of the query come first, as in CommandLineText: they
// are a visitor's input. Otherwise, with GATEWAY_INTERFACE set, exactly one argument that
// equals SCRIPT_FILENAME is the web server naming the template (lighttpd's cgi.assign does
// so, with no PATH_TRANSLATED): a CGI request for that file, not a batch invocation. Any other
// arguments are the command line.
CInvocation ReadInvocation(const std::vector<std::string_view>& args, const char* gateway_interface,
                           const char* query_string, const char* script_filename);

// The search words of a query string as a web server passes them: split at "+", each word
// %-decoded (a decoded NUL ends the word).
std::vector<CString> QuerySearchWords(std::string_view query_string);

constexpr const char* kUsageText =
    "usage: tabloom                       (CGI: the template is PATH_TRANSLATED)\n"
    "       tabloom -substitute TEMPLATE OUTPUT [NAME VALUE]...\n"
    "       tabloom -default IGNORED OUTPUT [NAME VALUE]...\n"
    "           -default takes the template from PATH_TRANSLATED, not from the word after\n"
    "           it; -substitute takes it from TEMPLATE\n"
    "           a failed run writes one line on standard error (time, template:line,\n"
    "           code, message); TABLOOM_ERROR_LOCATION=yes adds \"file:line: \" to each message\n"
    "           of the error page, TABLOOM_ERROR_LOG=append keeps every failure in\n"
    "           tabloom_errors.txt\n"
    "       tabloom --fastcgi [ADDRESS] [--workers N]\n"
    "           a FastCGI worker: serves CGI requests one after another on standard input\n"
    "           (a listening socket from the process manager), or listens on ADDRESS, a\n"
    "           unix socket path or HOST:PORT; with --workers, a master that keeps N\n"
    "           workers on that socket, replaces one that ends, replaces them one by one\n"
    "           on SIGHUP and stops them on SIGTERM; TABLOOM_FASTCGI_MAX_REQUESTS ends a\n"
    "           worker after that many requests, TABLOOM_FASTCGI_CONNECTION_IDLE (seconds,\n"
    "           default 60) closes database connections kept that long unused, and\n"
    "           TABLOOM_FASTCGI_IO_TIMEOUT (seconds, default 10) ends a request whose\n"
    "           connection waits that long in one read or write\n"
    "       tabloom --check [-default | -substitute] [--database] [--format=json] TEMPLATE...\n"
    "           checks templates before they run, one FILE:LINE:COLUMN: SEVERITY: MESSAGE\n"
    "           line per finding (--format=json: JSON lines); --database prepares each\n"
    "           statement without field references on its data source, never running it\n"
    "       tabloom --help | --version\n"
    "exit status with a command line (a CGI request: 0, or 2 when memory runs out):\n"
    "  0  the page was written to its output\n"
    "  1  the command line was refused; nothing was written\n"
    "  2  memory ran out\n"
    "  3  an error page or error text was written instead of the page; standard error says\n"
    "     why in one line\n"
    "  4  the output could not be written; standard error says why, an old OUTPUT is kept\n"
    "exit status of --check (0 when nothing was found, 1 for a refused command line):\n"
    "  5  warnings only\n"
    "  6  at least one error\n";
