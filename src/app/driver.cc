#include "app/driver.h"

#include <cstdio>
#include <memory>
#include <optional>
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
#include "request/request.h"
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

// The one request whose steps RunRequest takes in order. Each step that ends the request has
// written its one response and returns the request's result; the others return nothing, and
// the next step follows.
class CRequestSteps {
 public:
  CRequestSteps(const CRequestContext& context, CRequest& request, const CCommandLine& cmd,
                const COdbcEnvironment& environment)
      : context_(context),
        request_(request),
        cmd_(cmd),
        environment_(environment),
        io_(context.io),
        set_status_(context, IsCgiRequest()),
        resource_mode_(cmd.resource_mode),
        output_mode_(cmd.output_mode) {}

  std::optional<int> ReadInputs();
  std::optional<int> ChooseResourceMode();
  std::optional<int> LoadModule();
  std::optional<int> ReadTemplate();
  std::optional<int> RunSubstitution();
  std::optional<int> RunTemplateOperations();
  std::optional<int> Render();
  int Write();

 private:
  // A batch invocation names its output file; a CGI request writes to the web server.
  bool IsCgiRequest() const { return !cmd_.output_name.has_value(); }
  // The error page chosen for `error_text` and `error_code`, after the attribute substitution
  // pass; resource string `fallback_id` when no page can be built. Returns -1, the request's
  // result from then on.
  int WriteErrorPageFor(const CString& error_text, std::int16_t error_code, int fallback_id);

  const CRequestContext& context_;
  CRequest& request_;
  const CCommandLine& cmd_;
  const COdbcEnvironment& environment_;
  // From here on every input is read and every response written through the channel.
  CRequestIO& io_;
  const CStatusSetter set_status_;
  CString resource_mode_;
  CString output_mode_;
  CTemplateDoc template_doc_;
  CTemplateDoc first_pass_;
  CTemplateDoc page_;
};

// Cookies and form fields; a body the channel refused ends the request. Not a page: a client
// must not take the refusal for the answer to its form.
std::optional<int> CRequestSteps::ReadInputs() {
  set_status_(HttpStatus::kOk);
  io_.ReadCookies(request_.cookies);
  io_.ReadFormData(request_.form);
  const CFormFieldList* fields = request_.form.get();
  if (fields == nullptr || !fields->IsBodyRefused()) return std::nullopt;
  LogRequestFailure("", {}, 0, DescribeRefusedBody(*fields).view(), "");
  switch (fields->GetRefusal()) {
    case CFormFieldList::Refusal::kMalformed:
      set_status_(HttpStatus::kBadRequest);
      io_.WriteErrorPage(kMalformedFormPage);
      break;
    case CFormFieldList::Refusal::kNoUploadFolder:
      set_status_(HttpStatus::kForbidden);
      io_.WriteErrorPage(kNoUploadFolderPage);
      break;
    case CFormFieldList::Refusal::kUploadNotSaved:
      set_status_(HttpStatus::kInternalServerError);
      io_.WriteErrorPage(kUploadNotSavedPage);
      break;
    case CFormFieldList::Refusal::kNone:
    case CFormFieldList::Refusal::kTooLarge:
      set_status_(HttpStatus::kPayloadTooLarge);
      io_.WriteErrorPage(kBodyTooLargePage);
      break;
  }
  return -1;
}

// The resource mode of a CGI request is the operator's: the mode a location fixes, else
// "-default", changed by the form field only where the operator allows it. A template read
// with another module's names would be plain HTML, and its page the template itself, so a
// request asking for a mode it may not have is refused before the template is read. Two form
// fields may replace the modes.
std::optional<int> CRequestSteps::ChooseResourceMode() {
  const CRequestSettings& settings = request_.settings;
  const bool cgi_request = IsCgiRequest();
  const bool location_fixes_mode = cgi_request && !settings.location_mode.IsEmpty();
  if (location_fixes_mode) {
    if (ResourceModuleName(settings.location_mode).IsEmpty()) {
      std::fprintf(stderr,
                   "tabloom: refused: %s is \"%s\", which is no resource mode (only -default "
                   "and -substitute are)\n",
                   kOperationModeVariable, ShownMode(settings.location_mode).c_str());
      set_status_(HttpStatus::kInternalServerError);
      io_.WriteErrorPage(kUnknownLocationModePage);
      return -1;
    }
    resource_mode_ = settings.location_mode;
  }
  if (!request_.form) {
    request_.form = std::make_unique<CFormFieldList>("");
    return std::nullopt;
  }
  const CFormFieldList& fields = *request_.form;
  CString asked_mode = resource_mode_;
  ApplyModeField(fields, "operation_mode", asked_mode);
  if (asked_mode != resource_mode_) {
    if (!cgi_request || (!location_fixes_mode && settings.request_chooses_module)) {
      resource_mode_ = asked_mode;
    } else {
      std::fprintf(
          stderr,
          "tabloom: refused: operation_mode=%s asks for another resource mode than %s, %s\n",
          ShownMode(asked_mode).c_str(), resource_mode_.c_str(),
          location_fixes_mode ? "which TABLOOM_OPERATION_MODE fixes"
                              : "and TABLOOM_ALLOW_OPERATION_MODE is not \"yes\"");
      set_status_(HttpStatus::kForbidden);
      io_.WriteErrorPage(kModeNotAllowedPage);
      return -1;
    }
  }
  ApplyModeField(fields, "output_mode", output_mode_);
  return std::nullopt;
}

// The resource strings of the mode: every later message is one of them.
std::optional<int> CRequestSteps::LoadModule() {
  CString failure;
  const std::vector<CString>& folders = request_.settings.resource_search_dirs;
  std::shared_ptr<const CResourceStringTable> loaded;
  if (context_.module_cache != nullptr) {
    loaded = context_.module_cache->Load(resource_mode_, folders, &failure);
  } else {
    auto own = std::make_shared<CResourceStringTable>();
    if (LoadResourceStrings(resource_mode_, folders, *own, &failure) != 0) loaded = std::move(own);
  }
  if (loaded != nullptr) {
    request_.strings = loaded.get();
    request_.loaded_strings = std::move(loaded);
    return std::nullopt;
  }
  LogRequestFailure("", {}, 0, failure.view(), "");
  set_status_(HttpStatus::kInternalServerError);
  io_.WriteErrorPage(resource_mode_ == "-substitute" ? kSubstituteModuleFailure
                                                     : kDefaultModuleFailure);
  return -1;
}

// The template: from PATH_TRANSLATED when the command line's mode is "-default", whatever the
// form fields chose.
std::optional<int> CRequestSteps::ReadTemplate() {
  CString template_path = cmd_.template_path;
  if (cmd_.resource_mode == "-default") io_.GetTranslatedPath(template_path);
  request_.failures.Reset(template_path, request_.settings.failure);
  if (template_path.IsEmpty()) {
    LogRequestFailure("", {}, 0, request_.Strings().Get(kResMsgNoTemplate).view(), "");
    set_status_(HttpStatus::kNotFound);
    io_.WriteErrorPage(request_.Strings().Get(kResMsgNoTemplate));
    return -1;
  }
  template_doc_ = CTemplateDoc(template_path);
  if (!template_doc_.IsLoaded()) {
    // The path comes from the request's URL: escaped, so that it cannot add markup to the page.
    CString message = request_.Strings().Get(kResMsgTemplateOpen1);
    message += HtmlEscape(template_path);
    message += request_.Strings().Get(kResMsgTemplateOpen2);
    LogRequestFailure(template_path.view(), {}, 0, message.view(), "");
    set_status_(HttpStatus::kNotFound);
    io_.WriteErrorPage(message);
    return -1;
  }
  template_doc_.StartElements();
  return std::nullopt;
}

// Form and cookie references of the attribute values, before any database work: a missing
// form field shows the error page and opens no connection.
std::optional<int> CRequestSteps::RunSubstitution() {
  CString substitution_error;
  RunSubstitutionPass(template_doc_, request_, first_pass_, substitution_error);
  if (substitution_error.IsEmpty()) return std::nullopt;
  return WriteErrorPageFor(substitution_error, 0, kResMsgNoErrorPage);
}

// The operations run on the template itself; the first-pass copies of their elements only
// reach the renderer, which drops them.
std::optional<int> CRequestSteps::RunTemplateOperations() {
  CString engine_error;
  RunOperations(environment_, template_doc_, request_, engine_error, kTopLevel, nullptr,
                context_.locks);
  const CString& separator = request_.Strings().Get(kResSeparator);
  const CString connection_errors = request_.connections.CollectErrorTexts(separator.view());
  std::int16_t statement_code = 0;
  const CString statement_errors =
      request_.statements.CollectErrorTexts(separator.view(), &statement_code);
  if (connection_errors.IsEmpty() && statement_errors.IsEmpty() && engine_error.IsEmpty()) {
    return std::nullopt;
  }
  CString message = connection_errors;
  message += separator;
  message += statement_errors;
  message += separator;
  message += engine_error;
  return WriteErrorPageFor(message, statement_code, kResMsgDbNoErrorPage);
}

// The page: the first-pass document rendered with the rows of the result sets. A render
// error shows the error page; the page's own cookie header lines go nowhere then.
std::optional<int> CRequestSteps::Render() {
  first_pass_.StartElements();
  CString render_error;
  CProcessRunner& processes =
      context_.processes != nullptr ? *context_.processes : SystemProcessRunner();
  RenderPage(first_pass_, request_, page_, render_error,
             NotificationMailSender(processes, request_.Strings()));
  // No row is read after this: the database file's read lock is not held while the page is
  // written to a client, however slow.
  request_.statements.ReadAllToEnd();
  if (render_error.IsEmpty()) return std::nullopt;
  return WriteErrorPageFor(render_error, 0, kResMsgNoErrorPage);
}

// The page: to the output file in a batch invocation with "-file", else to standard output.
// A batch run's standard output is the one header line: the cookies' header lines belong to
// HTTP, and the META elements in the page carry them.
// A redirect's page is a short note that names where to: for a client that does not follow
// the Location line, and in a batch run, which states neither, for its caller. What the
// template rendered before its redirect is not shown.
int CRequestSteps::Write() {
  if (!page_.GetLocation().IsEmpty()) page_ = RedirectNote(page_);
  if (cmd_.output_name.has_value()) page_.ClearHttpHeader();
  if (output_mode_ == "-file" && cmd_.output_name.has_value()) {
    page_.SetOutputName(*cmd_.output_name);
  }
  io_.WritePage(page_);
  return 0;
}

int CRequestSteps::WriteErrorPageFor(const CString& error_text, std::int16_t error_code,
                                     int fallback_id) {
  const CFailureRecord& record = request_.failures;
  LogRequestFailure(record.GetTemplatePath().view(), record.FirstPositionIn(error_text.view()),
                    error_code, error_text.view(), request_.Strings().Get(kResSeparator).view());
  std::unique_ptr<CTemplateDoc> error_page =
      BuildErrorPage(request_.Strings(), template_doc_, error_text, context_.document_root,
                     error_code, request_.settings.failure);
  if (!error_page) {
    set_status_(HttpStatus::kInternalServerError);
    io_.WriteErrorPage(request_.Strings().Get(fallback_id));
    return -1;
  }
  // The built-in page stands for a page the site does not have; a page of the site's own (the
  // template's, vendor_error.html) is content and keeps the status of a page.
  if (IsBuiltInErrorPage(*error_page)) set_status_(HttpStatus::kInternalServerError);
  error_page->StartElements();
  CTemplateDoc substituted;
  CString ignored;  // the error page is shown whatever its own references do
  RunSubstitutionPass(*error_page, request_, substituted, ignored);
  // The status its error page element names (a batch run states none).
  if (set_status_.StatesStatus()) substituted.SetStatusCode(error_page->GetStatusCode());
  io_.WritePage(substituted);
  return -1;
}

// The command line: the modes, the template and output file of a batch invocation, and the
// pairs that go into the request's command-line fields. A result when the request ends here:
// refused, or the usage or version asked for (the process's own words, not a response).
std::optional<int> ReadCommandLine(const CString& command_line, CCommandLine& cmd,
                                   CRequest& request) {
  const CWordList words(command_line);
  switch (ParseCommandLine(words, cmd, request.command_line_fields)) {
    case ParseOutcome::kRun:
      return std::nullopt;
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
  return std::nullopt;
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
  // The mailer is started in the request's environment and found on its PATH.
  CSpawnProcessRunner processes(io.GetEnvironment());
  const CRequestContext context{io,
                                io.GetDocumentRoot(),
                                locks,
                                std::move(settings),
                                [&io](HttpStatus status) { io.SetResponseStatus(status); },
                                &processes,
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

int RunRequest(const CString& command_line, const CRequestContext& context) {
  // Before the request: its data sources connect in it and must go first. Its handle is
  // allocated by the first data source that connects, so a page without database work does not
  // read the driver manager's configuration in every request; when the allocation fails, that
  // data source's error text is resource string 38.
  const COdbcEnvironment own_environment;
  const COdbcEnvironment& environment =
      context.environment != nullptr ? *context.environment : own_environment;
  // Everything the request writes starts here, empty, and ends with it: nothing of an earlier
  // request in this process (an in-process test, a long-lived worker) reaches this one.
  CRequest request(context.settings);

  CCommandLine cmd;
  if (const std::optional<int> ended = ReadCommandLine(command_line, cmd, request)) return *ended;
  CRequestSteps steps(context, request, cmd, environment);
  for (const auto step :
       {&CRequestSteps::ReadInputs, &CRequestSteps::ChooseResourceMode, &CRequestSteps::LoadModule,
        &CRequestSteps::ReadTemplate, &CRequestSteps::RunSubstitution,
        &CRequestSteps::RunTemplateOperations, &CRequestSteps::Render}) {
    if (const std::optional<int> ended = (steps.*step)()) return *ended;
  }
  return steps.Write();
}
