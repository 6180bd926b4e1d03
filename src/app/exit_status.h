// How a run of tabloom ends: its exit statuses, and the page written when memory runs out.
// Apart from the program object, so that every part of the program that ends a run (the batch
// run, the check command, the FastCGI worker) names them without including the others.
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

// Exit statuses of the check, apart from the batch run's 1 to 4.
constexpr int kExitCheckClean = 0;
constexpr int kExitCheckWarnings = 5;  // warnings only
constexpr int kExitCheckErrors = 6;    // at least one error (a template that cannot be read too)
