// RunRequest: one request from its command line to the one response it writes.
#pragma once

#include <functional>
#include <vector>

#include "cgi/cgi_request_io.h"
#include "cgi/request_io.h"
#include "collections/cstring.h"
#include "db/named_lock.h"
#include "db/odbc_environment.h"
#include "errors/failure_record.h"
#include "render/process_runner.h"
#include "request/request_settings.h"
#include "resources/module_cache.h"

// RunRequest's result when the command line is refused: nothing has been written, and the
// process ends with exit status 1.
constexpr int kRequestRefused = 1;

// The platform one request runs over, each piece borrowed for the request's whole life, and the
// settings of its environment. The process's own are CCgiRequestIO and SystemNamedLock(); tests
// give fakes, so that a request can run in-process.
struct CRequestContext {
  // The request channel: every input read and every response written goes through it.
  CRequestIO& io;
  // What the driver needs of the concrete channel beyond its six operations: the folder the
  // web server maps the root of its URLs to, where error pages are looked up.
  CString document_root;
  // The cross-process lock of the data sources.
  CNamedLock& locks;
  // The settings read from the request's environment.
  CRequestSettings settings;
  // Tells the channel the HTTP status of the response it is about to write; called in a CGI
  // request only. Empty: the channel states none.
  std::function<void(HttpStatus)> set_status = {};
  // Starts the mailer of the mail tags. Null: the process's own (SystemProcessRunner()).
  CProcessRunner* processes = nullptr;
  // A long-lived worker's: the modules it has read (null: the module is read afresh), and the
  // ODBC environment that outlives the request, with the kept connections (null: the request
  // has an environment of its own).
  CResourceModuleCache* module_cache = nullptr;
  const COdbcEnvironment* environment = nullptr;
};

// RunRequest's result when the page was made but could not be written to its output (a file
// that cannot be replaced, a full disk, a closed standard output): one line on standard error
// has said why.
constexpr int kOutputNotWritten = -2;

// Returns 0 when the page was written, -1 when an error page was written instead,
// kOutputNotWritten or kRequestRefused. Usage and version requests (single word --help,
// --version) return 0. A CGI request's web server names the template in `template_variable`.
int RunRequest(const CString& command_line, TemplateVariable template_variable);
// The same over the CGI channel `io`, with the settings of the request's environment as `io`
// gives it (ReadRequestSettings) and the process's lock on the folder they name, with a worker's
// module cache and environment where it has them.
// A page that could not be written is said in one line on standard error.
int RunRequest(const CString& command_line, CCgiRequestIO& io,
               CResourceModuleCache* module_cache = nullptr,
               const COdbcEnvironment* environment = nullptr);
// The same request over the given platform. The refusal hint, the usage and the version are
// the process's own words, not a response: they go to standard error and standard output.
int RunRequest(const CString& command_line, const CRequestContext& context);
