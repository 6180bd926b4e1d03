#include "app/driver.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "app/command_line.h"
#include "cgi/cgi_request_io.h"
#include "cgi/form_field_list.h"
#include "collections/html_escape.h"
#include "collections/word_list.h"
#include "db/connection_table.h"
#include "db/database_lock.h"
#include "db/odbc_connection.h"
#include "db/odbc_environment.h"
#include "db/statement_table.h"
#include "engine/operations.h"
#include "engine/substitution_pass.h"
#include "errors/error_page.h"
#include "render/render_driver.h"
#include "resources/load_resource_strings.h"
#include "resources/resource_module.h"
#include "resources/resource_strings.h"
#include "substitution/field_substitution.h"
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

// The refusals of a resource mode, written before any module is loaded: the program's own
// texts, like the pages of a module that does not load.
constexpr const char* kModeNotAllowedPage =
    "<HTML><BODY><H1>Tabloom Error</H1><P>The request was not processed: it asks for a "
    "resource mode (operation_mode) that this site does not allow.</BODY></HTML>";
constexpr const char* kUnknownLocationModePage =
    "<HTML><BODY><H1>Tabloom Error</H1><P>The request was not processed: the resource mode set "
    "for this site (TABLOOM_OPERATION_MODE) is not one of -default and -substitute."
    "</BODY></HTML>";

// A mode as a line of the web server's log shows it: cut short, and unable to start a line of
// its own (a request's field may hold anything).
std::string ShownMode(const CString& mode) {
  constexpr std::size_t kMaxShownBytes = 64;
  std::string shown = mode.str().substr(0, kMaxShownBytes);
  for (char& c : shown) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  if (mode.Length() > kMaxShownBytes) shown += "...";
  return shown;
}

// A form field replaces a mode only when it is present with a non-empty value.
void ApplyModeField(const CFormFieldList& fields, const char* name, CString& mode) {
  bool found = false;
  const std::optional<CString> value = fields.Lookup(name, found);
  if (found && value.has_value() && !value->IsEmpty()) mode = *value;
}

// The response's HTTP status, stated in a CGI request only: a batch run's output stays the one
// header line and the page.
class CStatusSetter {
 public:
  CStatusSetter(const CRequestContext& context, bool cgi_request)
      : set_status_(cgi_request ? context.set_status : nullptr) {}
  void operator()(HttpStatus status) const {
    if (set_status_) set_status_(status);
  }
  // Whether the response states a status at all (a page's own too).
  bool StatesStatus() const { return static_cast<bool>(set_status_); }

 private:
  std::function<void(HttpStatus)> set_status_;
};

// What the error page procedure needs of the request.
struct CErrorPageInputs {
  CRequestIO& io;
  const CStatusSetter& set_status;
  const CString& document_root;
  const CTemplateDoc& template_doc;
  CStatementTable& statements;
  const CFormFieldList& fields;
  const CNameValueArray& cookies;
};

// The error page chosen for `error_text` and `error_code`, after the attribute substitution
// pass; resource string `fallback_id` when no page can be built. Returns -1, the request's
// result from then on.
int WriteErrorPageFor(const CErrorPageInputs& in, const CString& error_text,
                      std::int16_t error_code, int fallback_id) {
  const CFailureRecord& record = GetFailureRecord();
  LogRequestFailure(record.GetTemplatePath().view(), record.FirstPositionIn(error_text.view()),
                    error_code, error_text.view(), GetResourceString(kResSeparator).view());
  std::unique_ptr<CTemplateDoc> error_page =
      BuildErrorPage(in.template_doc, error_text, in.document_root, error_code);
  if (!error_page) {
    in.set_status(HttpStatus::kInternalServerError);
    in.io.WriteErrorPage(GetResourceString(fallback_id));
    return -1;
  }
  // The built-in page stands for a page the site does not have; a page of the site's own (the
  // template's, vendor_error.html) is content and keeps the status of a page.
  if (IsBuiltInErrorPage(*error_page)) in.set_status(HttpStatus::kInternalServerError);
  error_page->StartElements();
  CTemplateDoc substituted;
  CString ignored;  // the error page is shown whatever its own references do
  RunSubstitutionPass(*error_page, in.statements, &in.fields, in.cookies, substituted, ignored);
  // The status its error page element names (a batch run states none).
  if (in.set_status.StatesStatus()) substituted.SetStatusCode(error_page->GetStatusCode());
  in.io.WritePage(substituted);
  return -1;
}

// The page of a redirect: its note, in HTML whatever type the template named, with the header
// lines (the cookies it set), the status and the location of `page`.
CTemplateDoc RedirectNote(const CTemplateDoc& page) {
  const CString shown = HtmlEscape(page.GetLocation());
  CString note("<html><body><p>See <a href=\"");
  note += shown;
  note += "\">";
  note += shown;
  note += "</a>.</p></body></html>\n";
  CTemplateDoc redirect = CTemplateDoc::FromText(note.view());
  for (const CString& line : page.GetHeaderLines()) redirect.AddHeaderLine(line);
  redirect.SetStatusCode(page.GetStatusCode());
  redirect.SetLocation(page.GetLocation());
  return redirect;
}

}  // namespace

int RunRequest(const CString& command_line, TemplateVariable template_variable) {
  // The channel is made before the command line is read, not after: it only takes its
  // snapshot of the environment, so a refused command line still writes nothing.
  CCgiRequestIO io(template_variable);
  return RunRequest(command_line, io);
}

int RunRequest(const CString& command_line, CCgiRequestIO& io, CResourceModuleCache* module_cache,
               const COdbcEnvironment* environment) {
  // The operator's settings, of the request's environment (which only the web server and the
  // worker's own environment give): no request field holds them. Read here, once: a worker's
  // next request may bring others.
  CRequestSettings settings =
      ReadRequestSettings([&io](const char* name) { return io.GetLiveVariable(name); });
  // The process's lock outlives the request; the folder and the place are this request's.
  SystemFileNamedLock().UseFolder(settings.lock_folder);
  CSystemNamedLock& locks = SystemLock();
  locks.UsePlace(settings.lock_place);
  const CRequestContext context{io,
                                io.GetDocumentRoot(),
                                locks,
                                std::move(settings),
                                [&io](HttpStatus status) { io.SetResponseStatus(status); },
                                nullptr,
                                module_cache,
                                environment};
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
  // The process-wide tables start empty: nothing of an earlier request in this process (an
  // in-process test, a long-lived worker) may reach this one.
  g_cmdLineFields.RemoveAll();
  GetUsedRowTable().Reset();
  g_singleSpaceIsEmpty = 0;
  GetFailureRecord().Reset(CString(), context.settings.failure);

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
  const CStatusSetter set_status(context, !cmd.output_name.has_value());
  set_status(HttpStatus::kOk);
  CString resource_mode = cmd.resource_mode;
  CString output_mode = cmd.output_mode;

  // From here on every input is read and every response written through the channel.
  CRequestIO& io = context.io;

  // Cookies and form fields; two fields may replace the modes.
  CNameValueArray cookies;
  io.ReadCookies(cookies);

  std::unique_ptr<CFormFieldList> fields;
  io.ReadFormData(fields);
  if (fields && fields->IsBodyRefused()) {
    LogRequestFailure("", {}, 0, DescribeRefusedBody(*fields).view(), "");
    // Not a page: a client must not take the refusal for the answer to its form.
    switch (fields->GetRefusal()) {
      case CFormFieldList::Refusal::kMalformed:
        set_status(HttpStatus::kBadRequest);
        io.WriteErrorPage(kMalformedFormPage);
        break;
      case CFormFieldList::Refusal::kNoUploadFolder:
        set_status(HttpStatus::kForbidden);
        io.WriteErrorPage(kNoUploadFolderPage);
        break;
      case CFormFieldList::Refusal::kUploadNotSaved:
        set_status(HttpStatus::kInternalServerError);
        io.WriteErrorPage(kUploadNotSavedPage);
        break;
      case CFormFieldList::Refusal::kNone:
      case CFormFieldList::Refusal::kTooLarge:
        set_status(HttpStatus::kPayloadTooLarge);
        io.WriteErrorPage(kBodyTooLargePage);
        break;
    }
    return -1;
  }
  // The resource mode of a CGI request is the operator's: the mode a location fixes, else
  // "-default", changed by the form field only where the operator allows it. A template read
  // with another module's names would be plain HTML, and its page the template itself, so a
  // request asking for a mode it may not have is refused before the template is read.
  const bool cgi_request = !cmd.output_name.has_value();
  const bool location_fixes_mode = cgi_request && !context.settings.location_mode.IsEmpty();
  if (location_fixes_mode) {
    if (ResourceModuleName(context.settings.location_mode).IsEmpty()) {
      std::fprintf(stderr,
                   "tabloom: refused: %s is \"%s\", which is no resource mode (only -default "
                   "and -substitute are)\n",
                   kOperationModeVariable, ShownMode(context.settings.location_mode).c_str());
      set_status(HttpStatus::kInternalServerError);
      io.WriteErrorPage(kUnknownLocationModePage);
      return -1;
    }
    resource_mode = context.settings.location_mode;
  }
  if (fields) {
    CString asked_mode = resource_mode;
    ApplyModeField(*fields, "operation_mode", asked_mode);
    if (asked_mode != resource_mode) {
      if (!cgi_request || (!location_fixes_mode && context.settings.request_chooses_module)) {
        resource_mode = asked_mode;
      } else {
        std::fprintf(
            stderr,
            "tabloom: refused: operation_mode=%s asks for another resource mode than %s, %s\n",
            ShownMode(asked_mode).c_str(), resource_mode.c_str(),
            location_fixes_mode ? "which TABLOOM_OPERATION_MODE fixes"
                                : "and TABLOOM_ALLOW_OPERATION_MODE is not \"yes\"");
        set_status(HttpStatus::kForbidden);
        io.WriteErrorPage(kModeNotAllowedPage);
        return -1;
      }
    }
    ApplyModeField(*fields, "output_mode", output_mode);
  } else {
    fields = std::make_unique<CFormFieldList>("");
  }

  // The resource strings of the mode: every later message is one of them.
  CString failure;
  const int loaded =
      context.module_cache != nullptr
          ? context.module_cache->Load(resource_mode, context.settings.resource_search_dirs,
                                       &failure)
          : LoadResourceStrings(resource_mode, context.settings.resource_search_dirs, &failure);
  if (loaded == 0) {
    LogRequestFailure("", {}, 0, failure.view(), "");
    set_status(HttpStatus::kInternalServerError);
    io.WriteErrorPage(resource_mode == "-substitute" ? kSubstituteModuleFailure
                                                     : kDefaultModuleFailure);
    return -1;
  }

  // The database environment. Its handle is allocated by the first data source that connects,
  // so a page without database work does not read the driver manager's configuration in every
  // request; when the allocation fails, that data source's error text is resource string 38.
  const COdbcEnvironment own_environment;
  const COdbcEnvironment& environment =
      context.environment != nullptr ? *context.environment : own_environment;

  // The template: from PATH_TRANSLATED when the command line's mode is "-default", whatever the
  // form fields chose.
  CString template_path = cmd.template_path;
  if (command_line_mode == "-default") io.GetTranslatedPath(template_path);
  GetFailureRecord().Reset(template_path, context.settings.failure);
  if (template_path.IsEmpty()) {
    LogRequestFailure("", {}, 0, GetResourceString(kResMsgNoTemplate).view(), "");
    set_status(HttpStatus::kNotFound);
    io.WriteErrorPage(GetResourceString(kResMsgNoTemplate));
    return -1;
  }

  CTemplateDoc template_doc(template_path);
  if (!template_doc.IsLoaded()) {
    // The path comes from the request's URL: escaped, so that it cannot add markup to the page.
    CString message = GetResourceString(kResMsgTemplateOpen1);
    message += HtmlEscape(template_path);
    message += GetResourceString(kResMsgTemplateOpen2);
    LogRequestFailure(template_path.view(), {}, 0, message.view(), "");
    set_status(HttpStatus::kNotFound);
    io.WriteErrorPage(message);
    return -1;
  }

  // Statements before connections in the destruction order: they use them (and a block's data
  // source commits or rolls back when its table goes).
  CConnectionTable connections;
  CStatementTable statements;
  CTemplateDoc first_pass;
  template_doc.StartElements();
  const CErrorPageInputs error_inputs{
      io, set_status, context.document_root, template_doc, statements, *fields, cookies};

  // Form and cookie references of the attribute values, before any database work: a missing
  // form field shows the error page and opens no connection.
  CString substitution_error;
  RunSubstitutionPass(template_doc, statements, fields.get(), cookies, first_pass,
                      substitution_error);
  if (!substitution_error.IsEmpty()) {
    return WriteErrorPageFor(error_inputs, substitution_error, 0, kResMsgNoErrorPage);
  }

  // The operations run on the template itself; the first-pass copies of their elements only
  // reach the renderer, which drops them.
  CString engine_error;
  RunOperations(environment, template_doc, fields.get(), cookies, connections, statements,
                engine_error, kTopLevel, nullptr, context.locks);
  const CString connection_errors = connections.CollectErrorTexts();
  std::int16_t statement_code = 0;
  const CString statement_errors = statements.CollectErrorTexts(&statement_code);
  if (!connection_errors.IsEmpty() || !statement_errors.IsEmpty() || !engine_error.IsEmpty()) {
    const CString& separator = GetResourceString(kResSeparator);
    CString message = connection_errors;
    message += separator;
    message += statement_errors;
    message += separator;
    message += engine_error;
    return WriteErrorPageFor(error_inputs, message, statement_code, kResMsgDbNoErrorPage);
  }

  // The page: the first-pass document rendered with the rows of the result sets. A render
  // error shows the error page; the page's own cookie header lines go nowhere then.
  first_pass.StartElements();
  CTemplateDoc page;
  CString render_error;
  CProcessRunner& processes =
      context.processes != nullptr ? *context.processes : SystemProcessRunner();
  RenderPage(first_pass, statements, fields.get(), cookies, page, render_error,
             NotificationMailSender(processes));
  // No row is read after this: the database file's read lock is not held while the page is
  // written to a client, however slow.
  statements.ReadAllToEnd();
  if (!render_error.IsEmpty()) {
    return WriteErrorPageFor(error_inputs, render_error, 0, kResMsgNoErrorPage);
  }

  // The page: to the output file in a batch invocation with "-file", else to standard output.
  // A batch run's standard output is the one header line: the cookies' header lines belong to
  // HTTP, and the META elements in the page carry them.
  // A redirect's page is a short note that names where to: for a client that does not follow
  // the Location line, and in a batch run, which states neither, for its caller. What the
  // template rendered before its redirect is not shown.
  if (!page.GetLocation().IsEmpty()) page = RedirectNote(page);
  if (cmd.output_name.has_value()) page.ClearHttpHeader();
  if (output_mode == "-file" && cmd.output_name.has_value()) page.SetOutputName(*cmd.output_name);
  io.WritePage(page);
  return 0;
}
