// COdbcConfiguration: what decides where a connect of one request goes, beyond the data source
// name and credentials: the driver manager's ini files in effect (by their identity on disk)
// and the variables of the request's environment that the driver manager and the drivers read
// when they connect. A long-lived worker keeps a connection only for requests of the same
// configuration (CConnectionPool).
#pragma once

#include "collections/cstring.h"

// The ini variables that unixODBC reads at the first ODBC call of a process and never again:
// what a worker's own environment gave them when it started (null: unset).
struct COdbcProcessIni {
  CString system_folder;  // ODBCSYSINI
  bool has_system_folder = false;
  CString driver_file;  // ODBCINSTINI
  bool has_driver_file = false;
};

// Read from `entries` (NAME=value, null-terminated), the worker's own environment.
COdbcProcessIni ReadProcessIni(const char* const* entries);

struct COdbcConfiguration {
  // Equal for two requests exactly when their connects go to the same places.
  CString key;
  // Not empty when the request's environment asks for what the driver manager can no longer
  // give in this process (another ODBCSYSINI or ODBCINSTINI than the worker started with): its
  // data sources are refused with this text.
  CString refusal;
};

// The configuration of a request whose environment is `entries`, in a process whose latched
// ini variables are `process`.
COdbcConfiguration ReadOdbcConfiguration(const char* const* entries,
                                         const COdbcProcessIni& process);
// Each half alone: the key costs a few stat calls, the refusal none.
CString OdbcConfigurationKey(const char* const* entries, const COdbcProcessIni& process);
CString OdbcConfigurationRefusal(const char* const* entries, const COdbcProcessIni& process);
