#include "app/driver.h"

#include <cstdio>
#include <memory>

#include "app/command_line.h"
#include "cgi/cgi_request_io.h"
#include "cgi/form_field_list.h"
#include "collections/html_escape.h"
#include "collections/word_list.h"
#include "db/odbc_environment.h"
#include "resources/load_resource_strings.h"
#include "resources/resource_module.h"
#include "resources/resource_strings.h"
#include "template/template_doc.h"

namespace {

// Written when the resource module cannot be loaded; no numbered string exists yet, so these
// are the program's own texts.
constexpr const char* kDefaultModuleFailure =
    "<HTML><BODY><H1>Tabloom Error</H1><P>Unable to load resource file kelres.dll. The file "
    "either does not exist, or \n is an incorrect version.</BODY></HTML>";
constexpr const char* kSubstituteModuleFailure =
    "<HTML><BODY><H1>Tabloom Error</H1><P>Unable to load resource file kelsub_res.dll. The file "
    "either does not exist, or \n is an incorrect version.</BODY></HTML>";

// A form field replaces a mode only when it is present with a non-empty value.
void ApplyModeField(const CFormFieldList& fields, const char* name, CString& mode) {
  bool found = false;
  const std::optional<CString> value = fields.Lookup(name, found);
  if (found && value.has_value() && !value->IsEmpty()) mode = *value;
}

}  // namespace

int RunRequest(const CString& command_line) {
  // The channel is made before the command line is read, not after: it only takes its
  // snapshot of the environment, so a refused command line still writes nothing.
  CCgiRequestIO io;
  const CRequestContext context{io, io.GetDocumentRoot(), SystemNamedLock(),
                                DefaultResourceSearchDirs()};
  const int result = RunRequest(command_line, context);
  if (const CStatus& written = io.GetPageWriteStatus(); result == 0 && !written.IsOk()) {
    // The header has gone out already; only the exit status and this line tell a batch run's
    // caller that its file is missing or still the old one.
    std::fprintf(stderr, "tabloom: %s\n", written.Message().c_str());
    return kOutputNotWritten;
  }
  return result;
}

// The steps of a request, in order; each failure writes its one response and returns -1.
int RunRequest(const CString& command_line, const CRequestContext& context) {
  // The command line: the modes, the template and output file of a batch invocation, and the
  // pairs that go into g_cmdLineFields.
  CCommandLine cmd;
  const CWordList words(command_line);
  switch (ParseCommandLine(words, cmd, g_cmdLineFields)) {
    case ParseOutcome::kRun:
      break;
    case ParseOutcome::kRefused:
      std::fputs(RefusalHint(cmd, words.Count()).c_str(), stderr);
      return kRequestRefused;
    case ParseOutcome::kHelp:
      std::fputs(kUsageText, stdout);
      return 0;
    case ParseOutcome::kVersion:
      std::fputs("tabloom " TABLOOM_VERSION "\n", stdout);
      return 0;
  }
  const CString command_line_mode = cmd.resource_mode;
  CString resource_mode = cmd.resource_mode;
  CString output_mode = cmd.output_mode;

  // From here on every input is read and every response written through the channel.
  CRequestIO& io = context.io;

  // Cookies and form fields; two fields may replace the modes.
  CNameValueArray cookies;
  io.ReadCookies(cookies);

  std::unique_ptr<CFormFieldList> fields;
  io.ReadFormData(fields);
  if (fields) {
    ApplyModeField(*fields, "operation_mode", resource_mode);
    ApplyModeField(*fields, "output_mode", output_mode);
  } else {
    fields = std::make_unique<CFormFieldList>("");
  }

  // The resource strings of the mode: every later message is one of them.
  if (LoadResourceStrings(resource_mode, context.resource_search_dirs) == 0) {
    io.WriteErrorPage(resource_mode == "-substitute" ? kSubstituteModuleFailure
                                                     : kDefaultModuleFailure);
    return -1;
  }

  // The database environment. Its handle is allocated by the first data source that connects,
  // so a page without database work does not read the driver manager's configuration in every
  // request; when the allocation fails, that data source's error text is resource string 38.
  const COdbcEnvironment environment;

  // The template: from PATH_TRANSLATED when the command line's mode is "-default", whatever the
  // form fields chose.
  CString template_path = cmd.template_path;
  if (command_line_mode == "-default") io.GetTranslatedPath(template_path);
  if (template_path.IsEmpty()) {
    io.WriteErrorPage(GetResourceString(kResMsgNoTemplate));
    return -1;
  }

  CTemplateDoc template_doc(template_path);
  if (!template_doc.IsLoaded()) {
    // The path comes from the request's URL: escaped, so that it cannot add markup to the page.
    CString message = GetResourceString(kResMsgTemplateOpen1);
    message += HtmlEscape(template_path);
    message += GetResourceString(kResMsgTemplateOpen2);
    io.WriteErrorPage(message);
    return -1;
  }

  // The engine's steps go here, in this order, over `environment`, `fields`, `cookies`,
  // context.locks (the data sources' lock) and context.document_root (the error page's
  // folder): the attribute substitution pass into the first-pass document, the operations,
  // the error texts of both tables and of the engine (the error page instead of the page when
  // any is set), then the render pass into the final page. Until they are built, the page is
  // the template itself.
  CTemplateDoc& page = template_doc;

  // The page: to the output file in a batch invocation with "-file", else to standard output.
  if (output_mode == "-file" && cmd.output_name.has_value()) page.SetOutputName(*cmd.output_name);
  io.WritePage(page);
  return 0;
}
