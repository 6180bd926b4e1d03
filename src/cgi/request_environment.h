// CRequestEnvironment: the environment one request of a long-lived worker runs in, as a CGI
// process of the same request would have found it.
#pragma once

#include <sys/types.h>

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

// A file as the file system knows it (device and inode): two paths name one file when their
// identities are equal and known.
struct CFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
  bool IsSameFile(const CFileIdentity& other) const {
    return known && other.known && device == other.device && inode == other.inode;
  }
};
// The identity of the file `path` names (links followed); unknown when it cannot be had.
CFileIdentity FileIdentityOf(const char* path);
// The identity of this process's program file.
CFileIdentity ProgramFileIdentity();

// Where the request's template is named: the file the web server mapped the URL to and
// authorised. That is SCRIPT_FILENAME whenever it is set and is not this program itself: a
// direct mapping (Apache's mod_proxy_fcgi with ProxyFCGIBackendType GENERIC, mod_fcgid with a
// virtual wrapper, lighttpd's fastcgi module, nginx) names the template there, and builds
// PATH_TRANSLATED from the path info after it, which names a file no rule of the web server
// looked at. When SCRIPT_FILENAME is this program (`program`), the template is PATH_TRANSLATED
// only for a request an Action or handler passed on to the program (REDIRECT_STATUS set);
// without it the URL named the program itself and there is no template (kNone). Without
// SCRIPT_FILENAME, PATH_TRANSLATED.
TemplateVariable TemplateVariableOf(const CRequestEnvironment& env, const CFileIdentity& program);

// The same for a CGI process that the web server did not name its template as the only
// argument: the program is the script, so PATH_TRANSLATED names the template of a request
// passed on by an Action (REDIRECT_STATUS set) or of one with no SCRIPT_FILENAME; a request for
// the script's own URL (SCRIPT_FILENAME set, REDIRECT_STATUS not) has none.
TemplateVariable CgiTemplateVariable(const char* script_filename, const char* redirect_status);

// True for the names a web server sets per request under CGI/1.1 (QUERY_STRING,
// CONTENT_LENGTH, PATH_TRANSLATED, SCRIPT_FILENAME, REMOTE_ADDR, ...) and for every name
// starting with HTTP_ (the request's header lines), REDIRECT_ or CONTEXT_.
bool IsRequestVariable(std::string_view name);
