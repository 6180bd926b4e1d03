// CRequestSettings: the operator's settings of one request, read once from that request's
// environment when it begins. In a worker every request brings its own environment (the web
// server's parameters for its location), so nothing read here may be kept for the next.
#pragma once

#include <functional>
#include <vector>

#include "collections/cstring.h"
#include "collections/status.h"
#include "db/named_lock.h"
#include "errors/failure_record.h"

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

struct CRequestSettings {
  // The folder of the data sources' cross-process locks (TABLOOM_LOCK_DIR, else the default),
  // and where their locks live (TABLOOM_LOCK: a refused value fails every lock of the request).
  CString lock_folder;
  CResult<LockPlace> lock_place = LockPlace::kAuto;
  // The folders searched, in order, for the resource module of the request's mode (the data
  // folder is TABLOOM_DATA_DIR's).
  std::vector<CString> resource_search_dirs;
  // The operator's say over a CGI request's resource mode (a batch run's mode is its command
  // line's, and its form is its caller's, which may always choose). `location_mode`: the mode
  // kOperationModeVariable fixes for every request, empty when it fixes none. Otherwise the
  // mode is "-default", and the form field "operation_mode" may choose another only with
  // `request_chooses_module` (kModeFieldVariable). A field that asks for a mode it may not
  // have is refused with 403, before the template is read.
  bool request_chooses_module = false;
  CString location_mode;
  // How this request reports its failures (TABLOOM_ERROR_LOCATION, TABLOOM_ERROR_LOG).
  CFailureSettings failure;
};

// A variable of the request's environment by name; null when it is not set.
using CVariableLookup = std::function<const char*(const char*)>;

// The settings as `variable` gives them. The body limit (TABLOOM_MAX_BODY) is the request
// channel's, read with the body, and the ODBC ini files the driver manager's, checked per
// request by the worker's connection pool.
CRequestSettings ReadRequestSettings(const CVariableLookup& variable);
