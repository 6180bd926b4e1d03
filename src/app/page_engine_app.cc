#include "app/page_engine_app.h"

int CPageEngineApp::Run(int, char**) { return 0; }
