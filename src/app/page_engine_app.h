// CPageEngineApp: the process's application object. Its start-up runs one request.
#pragma once

class CPageEngineApp {
 public:
  // Runs the request and returns the process exit status. With --fastcgi [ADDRESS] as the
  // whole command line, serves requests as a FastCGI worker instead (see fastcgi_worker.h).
  int Run(int argc, char** argv);
};
