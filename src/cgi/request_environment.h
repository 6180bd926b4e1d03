// CRequestEnvironment: the environment one request of a long-lived worker runs in, as a CGI
// process of the same request would have found it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cgi/cgi_request_io.h"

class CRequestEnvironment {
 public:
  // The web server's variables for the request (`params`, the FastCGI parameters as NAME=value
  // entries, null-terminated; null for none), in their order, then every variable of the
  // worker's own environment (`inherited`, likewise) whose name the parameters do not give,
  // except the request's meta-variables (IsRequestVariable): those come from the web server
  // alone, so that nothing of how the worker was started can pose as part of a request.
  CRequestEnvironment(const char* const* params, const char* const* inherited);
  CRequestEnvironment(const CRequestEnvironment&) = delete;
  CRequestEnvironment& operator=(const CRequestEnvironment&) = delete;

  // NAME=value entries ending in a null pointer, valid while this object lives: what environ
  // points at during the request.
  char** Entries() { return pointers_.data(); }
  // The value of `name`, or null when the environment has no such variable.
  const char* Find(std::string_view name) const;

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// Where the request's template is named: PATH_TRANSLATED when it is set and not empty, else
// SCRIPT_FILENAME (with SCRIPT_NAME as its URL path) when that is: Apache's mod_proxy_fcgi with
// ProxyFCGIBackendType GENERIC and lighttpd's fastcgi module send no PATH_TRANSLATED.
TemplateVariable TemplateVariableOf(const CRequestEnvironment& env);

// True for the names a web server sets per request under CGI/1.1 (QUERY_STRING,
// CONTENT_LENGTH, PATH_TRANSLATED, SCRIPT_FILENAME, REMOTE_ADDR, ...) and for every name
// starting with HTTP_ (the request's header lines), REDIRECT_ or CONTEXT_.
bool IsRequestVariable(std::string_view name);
