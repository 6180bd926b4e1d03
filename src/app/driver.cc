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
#include "resources/resource_strings.h"
#include "template/template_doc.h"

CNameValueArray g_cmdLineFields;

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
  CCommandLine cmd;
  const CWordList words(command_line);
  switch (ParseCommandLine(words, cmd, g_cmdLineFields)) {
    case ParseOutcome::kRun:
      break;
    case ParseOutcome::kRefused:
      std::fputs(kUsageHint, stderr);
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

  CCgiRequestIO io;
  CNameValueArray cookies;
  io.ReadCookies(cookies);

  std::unique_ptr<CFormFieldList> fields;
  io.ReadFormData(fields);
  if (fields && fields->IsBodyRefused()) {
    std::fprintf(stderr, "tabloom: %s\n", DescribeRefusedBody(*fields).c_str());
    io.WriteErrorPage(kBodyTooLargePage);
    return -1;
  }
  if (fields) {
    ApplyModeField(*fields, "operation_mode", resource_mode);
    ApplyModeField(*fields, "output_mode", output_mode);
  } else {
    fields = std::make_unique<CFormFieldList>("");
  }

  if (CString failure; LoadResourceStrings(resource_mode, &failure) == 0) {
    std::fprintf(stderr, "tabloom: %s\n", failure.c_str());
    io.WriteErrorPage(resource_mode == "-substitute" ? kSubstituteModuleFailure
                                                     : kDefaultModuleFailure);
    return -1;
  }

  // The handle itself is allocated by the first data source that needs it, so a page without
  // database work does not read the driver manager's configuration in every request.
  const COdbcEnvironment environment;
  if (!environment.GetErrorText().IsEmpty()) {
    io.WriteErrorPage(environment.GetErrorText());
    return -1;
  }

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

  // Attribute substitution, the operations and rendering are not built yet: until they are,
  // the page is the template itself.
  CTemplateDoc& page = template_doc;
  if (output_mode == "-file" && cmd.output_name.has_value()) page.SetOutputName(*cmd.output_name);
  io.WritePage(page);
  return 0;
}
