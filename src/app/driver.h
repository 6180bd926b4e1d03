// RunRequest: one request from its command line to the one response it writes.
#pragma once

#include <functional>
#include <vector>

#include "cgi/cgi_request_io.h"
#include "cgi/command_line_fields.h"  // g_cmdLineFields, which the driver fills
#include "cgi/request_io.h"
#include "collections/cstring.h"
#include "db/named_lock.h"
#include "db/odbc_environment.h"
#include "errors/failure_record.h"
#include "render/process_runner.h"
#include "resources/module_cache.h"

// RunRequest's result when the command line is refused: nothing has been written, and the
// process ends with exit status 1.
constexpr int kRequestRefused = 1;

// The platform one request runs over, each piece borrowed for the request's whole life. The
// process's own are CCgiRequestIO, SystemNamedLock() and DefaultResourceSearchDirs(); tests
// give fakes, so that a request can run in-process.
struct CRequestContext {
  // The request channel: every input read and every response written goes through it.
  CRequestIO& io;
  // What the driver needs of the concrete channel beyond its six operations: the folder the
  // web server maps the root of its URLs to, where error pages are looked up.
  CString document_root;
  // The cross-process lock of the data sources.
  CNamedLock& locks;
  // The folders searched, in order, for the resource module of the request's mode.
  std::vector<CString> resource_search_dirs;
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
  // The operator's say over a CGI request's resource mode (a batch run's mode is its command
  // line's, and its form is its caller's, which may always choose). `location_mode`: the mode
  // kOperationModeVariable fixes for every request, empty when it fixes none. Otherwise the
  // mode is "-default", and the form field "operation_mode" may choose another only with
  // `request_chooses_module` (kModeFieldVariable). A field that asks for a mode it may not
  // have is refused with 403, before the template is read.
  bool request_chooses_module = false;
  CString location_mode = {};
  // How this request reports its failures (TABLOOM_ERROR_LOCATION, TABLOOM_ERROR_LOG of its
  // variables).
  CFailureSettings failure_settings = {};
};

// The variable by which an operator lets the requests of a site choose their resource module:
// exactly "yes". Off by default, since the module names the engine's tags: a template read with
// another module's names is plain HTML to the renderer, and its page would show the template's
// statements, user names and passwords to whoever asked for the other module.
constexpr char kModeFieldVariable[] = "TABLOOM_ALLOW_OPERATION_MODE";
// The variable by which an operator fixes the resource mode of the requests it reaches (a
// location of the web server, by SetEnv or a FastCGI parameter): "-default" or "-substitute".
// Set, it wins over kModeFieldVariable; empty, it fixes nothing; any other value is refused
// with 500 for every request, since the templates of a location are written for one module
// and must never be read with the other's names.
constexpr char kOperationModeVariable[] = "TABLOOM_OPERATION_MODE";

// RunRequest's result when the page was made but could not be written to its output (a file
// that cannot be replaced, a full disk, a closed standard output): one line on standard error
// has said why.
constexpr int kOutputNotWritten = -2;

// Returns 0 when the page was written, -1 when an error page was written instead,
// kOutputNotWritten or kRequestRefused. Usage and version requests (single word --help,
// --version) return 0. A CGI request's web server names the template in `template_variable`.
int RunRequest(const CString& command_line, TemplateVariable template_variable);
// The same over the CGI channel `io` (the process's lock folder, module folders and operator
// settings kModeFieldVariable and kOperationModeVariable), with a worker's module cache and
// environment where it has them.
// A page that could not be written is said in one line on standard error.
int RunRequest(const CString& command_line, CCgiRequestIO& io,
               CResourceModuleCache* module_cache = nullptr,
               const COdbcEnvironment* environment = nullptr);
// The same request over the given platform. The refusal hint, the usage and the version are
// the process's own words, not a response: they go to standard error and standard output.
int RunRequest(const CString& command_line, const CRequestContext& context);
