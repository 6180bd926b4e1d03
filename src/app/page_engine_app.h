// CPageEngineApp: the process's application object. Its start-up runs one request.
#pragma once

class CPageEngineApp {
 public:
  // Runs the request and returns the process exit status.
  int Run(int argc, char** argv);
};
