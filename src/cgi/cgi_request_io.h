// CCgiRequestIO: the request channel of a CGI process: reads the CGI variables, the request
// body on standard input, and writes the response to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "cgi/form_field_list.h"
#include "cgi/request_io.h"
#include "collections/cstring.h"
#include "collections/name_value_array.h"
#include "collections/status.h"

// Limits of an environment snapshot entry. An entry beyond either is left out of the snapshot
// rather than cut: the snapshot never holds a value that differs from the real one.
constexpr std::size_t kMaxEnvNameBytes = 511;
constexpr std::size_t kMaxEnvValueBytes = 8191;

// The variable in which the web server names a CGI request's template, and the one that holds
// the URL path at its end, which the document root is the template path without.
enum class TemplateVariable {
  kPathTranslated,  // PATH_TRANSLATED and PATH_INFO: Apache's Action, a ScriptAlias path
  kScriptFilename,  // SCRIPT_FILENAME and SCRIPT_NAME: the file a web server mapped the URL
                    // to, for lighttpd's cgi.assign (which runs the program with the template
                    // as its only argument) and every direct FastCGI mapping
  kNone,            // none: the URL named the program itself, and its path info would choose
                    // a file that no rule of the web server authorised
};

class CCgiRequestIO final : public CRequestIO {
 public:
  // The channel of this process: the process environment, standard input and standard output.
  explicit CCgiRequestIO(TemplateVariable template_variable = TemplateVariable::kPathTranslated);
  // A channel over a given environment (NAME=value entries ending in a null pointer, which
  // must outlive the channel; it plays the live environment too), an input descriptor that
  // is read with read(2), and an output stream. For tests and for callers that redirect.
  CCgiRequestIO(const char* const* environment, int input_fd, std::FILE* output,
                TemplateVariable template_variable = TemplateVariable::kPathTranslated);
  // Reads up to `size` bytes of the request body into `buffer`: the count read, 0 at its end,
  // negative when it cannot be read (both end the body). A FastCGI request's body arrives in
  // records on the web server's connection, not on a descriptor of its own.
  using CBodyReader = std::function<long(char* buffer, std::size_t size)>;
  // The same over a body reader in place of the input descriptor.
  CCgiRequestIO(const char* const* environment, CBodyReader read_body, std::FILE* output,
                TemplateVariable template_variable = TemplateVariable::kPathTranslated);
  CCgiRequestIO(const CCgiRequestIO&) = delete;
  CCgiRequestIO& operator=(const CCgiRequestIO&) = delete;
  ~CCgiRequestIO() = default;

  void ReadCookies(CNameValueArray& cookies) override;
  // With TemplateVariable::kScriptFilename, a request with path info after the template's URL
  // path (PATH_INFO set and not SCRIPT_NAME itself) has no template: the path is empty.
  void GetTranslatedPath(CString& path) override;
  // A body that announces more than TABLOOM_MAX_BODY bytes is not read: the list is then
  // CFormFieldList::RefusedBody. A multipart/form-data body (CONTENT_TYPE) is taken apart
  // into its parts, its files saved in TABLOOM_UPLOAD_DIR (BuildMultipartForm).
  void ReadFormData(std::unique_ptr<CFormFieldList>& fields) override;
  void Reserved(std::uintptr_t value) override;
  void WriteErrorPage(const CString& text) override;
  void WritePage(const CTemplateDoc& page) override;

  // PATH_TRANSLATED without as many trailing characters as PATH_INFO has: the folder the web
  // server maps the root of its URLs to. Empty when PATH_TRANSLATED is not set or is shorter.
  // (SCRIPT_FILENAME and SCRIPT_NAME in their place for TemplateVariable::kScriptFilename.)
  const CString& GetDocumentRoot() const { return document_root_; }
  // The status the next response states; kOk, the start, states none. The driver sets it in a
  // CGI request only: a batch run's standard output keeps its one header line.
  void SetResponseStatus(HttpStatus status) { response_status_ = status; }
  // Every environment variable at construction, in environment order. Only ReadCookies looks
  // into it (for HTTP_COOKIE); every other read sees the live environment.
  const CNameValueArray& GetEnvironmentSnapshot() const { return environment_snapshot_; }
  // How the last WritePage went: not ok when the page did not wholly reach its output (the
  // output file, or the output stream when the page has no output name). WritePage itself
  // reports nothing, as every operation of the interface; a batch run's exit status reads it.
  const CStatus& GetPageWriteStatus() const { return page_write_status_; }
  // The variable as the process (or the injected environment) has it now; null when unset.
  // The request's own settings are read from here: a FastCGI request's are its parameters.
  const char* GetLiveVariable(const char* name) const;
  // The request's variables (the injected environment, else the process's own), for the
  // programs it starts.
  const char* const* GetEnvironment() const;

 private:
  // The response's header lines and the empty line that ends them: the content type (the
  // page's, else text/html), the status (the channel's, else the page's), the page's location
  // and its own lines. Null: an error text's header, which states only the channel's status.
  void WriteHeader(const CTemplateDoc* page);

  const char* const* environment_;  // null: the process environment, read live
  CBodyReader read_body_;
  std::FILE* output_;
  TemplateVariable template_variable_;
  HttpStatus response_status_ = HttpStatus::kOk;
  CString document_root_;
  CNameValueArray environment_snapshot_;
  CStatus page_write_status_;
};

// The largest request body read, unless TABLOOM_MAX_BODY says otherwise: a request that
// announces more gets the fixed page below and its body is never read.
constexpr std::uint64_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;
constexpr char kMaxBodyVariable[] = "TABLOOM_MAX_BODY";

// The response to a refused body. No resource string is loaded yet when the body is read, so
// this is the program's own text, like the pages of a module that does not load.
constexpr char kBodyTooLargePage[] =
    "<HTML><BODY><H1>Tabloom Error</H1><P>The request was not processed: its body is larger "
    "than the limit set for this site (TABLOOM_MAX_BODY).</BODY></HTML>";

// The responses to a refused multipart body, the program's own texts for the same reason.
constexpr char kMalformedFormPage[] =
    "<HTML><BODY><H1>Tabloom Error</H1><P>The request was not processed: its form data "
    "(multipart/form-data) could not be read.</BODY></HTML>";
constexpr char kNoUploadFolderPage[] =
    "<HTML><BODY><H1>Tabloom Error</H1><P>The request was not processed: it sends a file, and "
    "this site takes no files (TABLOOM_UPLOAD_DIR is not set).</BODY></HTML>";
constexpr char kUploadNotSavedPage[] =
    "<HTML><BODY><H1>Tabloom Error</H1><P>The request was not processed: a file it sends could "
    "not be saved.</BODY></HTML>";

// A whole number of a setting's text (null: not set), blanks around it allowed, beyond 64 bits
// saturating; `fallback` for anything else (empty, a sign, a unit, other characters).
std::uint64_t ReadCountSetting(const char* text, std::uint64_t fallback);

// The limit as TABLOOM_MAX_BODY gives it: ReadCountSetting with the default as the fallback.
std::uint64_t ParseMaxBody(const char* text);

// Why a request's body was refused (see CFormFieldList::IsBodyRefused), in one line for the
// site's operator (no line feed).
CString DescribeRefusedBody(const CFormFieldList& fields);

// The request body length as CONTENT_LENGTH gives it: leading white space and a sign allowed,
// reading stops at the first other character, no digits give 0; values beyond 64 bits
// saturate instead of overflowing.
std::int64_t ParseContentLength(const char* text);
