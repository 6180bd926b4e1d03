// CPageEngineApp: the process's application object. Its start-up runs one request.
#pragma once

// Exit statuses of a batch run (a command line was given). A CGI request ends with 0 whatever
// its response was, as the web server expects: the response itself tells the visitor. Running
// out of memory ends either with kExitOutOfMemory.
constexpr int kExitPageWritten = 0;       // the page reached its output
constexpr int kExitRefused = 1;           // the command line was refused; nothing written
constexpr int kExitOutOfMemory = 2;       // a short error page went to standard output
constexpr int kExitErrorPageWritten = 3;  // an error page or error text instead of the page
constexpr int kExitOutputNotWritten = 4;  // the output could not be written; stderr says why

// The response when memory runs out before any other response could be written.
constexpr const char* kOutOfMemoryPage =
    "Content-type: text/html\n\n<HTML><BODY><H1>Tabloom Error</H1><P>The server ran out of "
    "memory while building this page.</BODY></HTML>";

class CPageEngineApp {
 public:
  // Runs the request and returns the process exit status.
  int Run(int argc, char** argv);
};
