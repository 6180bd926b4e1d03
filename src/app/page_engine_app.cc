#include "app/page_engine_app.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "app/check_command.h"
#include "app/command_line.h"
#include "app/driver.h"
#include "app/exit_status.h"
#include "app/fastcgi_worker.h"
#include "cgi/cgi_request_io.h"
#include "cgi/request_environment.h"
#include "collections/out_of_memory.h"

namespace {

int ExitStatus(int result, bool batch) {
  if (result == kRequestRefused) return kExitRefused;
  if (!batch) return kExitPageWritten;
  switch (result) {
    case 0:
      return kExitPageWritten;
    case kOutputNotWritten:
      return kExitOutputNotWritten;
    default:
      return kExitErrorPageWritten;
  }
}

}  // namespace

int CPageEngineApp::Run(int argc, char** argv) {
  // Beyond the file-size limit a write then fails with EFBIG, which the page's output file
  // handles (the old file stays), instead of the signal killing the process half-way.
  std::signal(SIGXFSZ, SIG_IGN);

  if (!SetAsideMemoryReserve()) {
    std::fputs(kOutOfMemoryPage, stdout);
    std::fflush(stdout);
    return kExitOutOfMemory;
  }

  // Reading the arguments allocates too (a command line or a query can be long), so it is
  // inside the guard: running out of memory there still gets its one response.
  try {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const CInvocation invocation =
        ReadInvocation(args, std::getenv("GATEWAY_INTERFACE"), std::getenv("QUERY_STRING"),
                       std::getenv("SCRIPT_FILENAME"));
    // Only a command line of the process's own starts a worker: the search words of a query
    // (which ReadInvocation has emptied) never do, or a visitor could make a CGI request
    // listen on a port.
    if (!invocation.command_line.IsEmpty() && args[0] == "--fastcgi") {
      CFastCgiSettings settings;
      if (const std::string why = ReadFastCgiArguments(args, settings); !why.empty()) {
        std::fprintf(stderr, "tabloom: refused: %s (see tabloom --help)\n", why.c_str());
        return kExitRefused;
      }
      settings.max_requests = ReadCountSetting(std::getenv(kMaxRequestsVariable), 0);
      settings.connection_idle_seconds = ReadCountSetting(std::getenv(kConnectionIdleVariable),
                                                          CFastCgiSettings::kDefaultIdleSeconds);
      settings.io_timeout_seconds = ReadCountSetting(std::getenv(kIoTimeoutVariable),
                                                     CFastCgiSettings::kDefaultIoTimeoutSeconds);
      return ServeFastCgi(settings);
    }
    // The check too is the process's own command, never a visitor's search words.
    if (!invocation.command_line.IsEmpty() && args[0] == "--check") {
      return RunCheckCommand(args, stdout, stderr);
    }
    TemplateVariable template_variable = invocation.template_variable;
    if (invocation.command_line.IsEmpty() &&
        template_variable == TemplateVariable::kPathTranslated) {
      template_variable =
          CgiTemplateVariable(std::getenv("SCRIPT_FILENAME"), std::getenv("REDIRECT_STATUS"));
    }
    const int result = RunRequest(invocation.command_line, template_variable);
    std::fflush(stdout);
    return ExitStatus(result, !invocation.command_line.IsEmpty());
  } catch (const std::bad_alloc&) {
    std::fputs(kOutOfMemoryPage, stdout);
    std::fflush(stdout);
    return kExitOutOfMemory;
  }
}
