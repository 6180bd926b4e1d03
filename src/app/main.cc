// The tabloom program: one request per process, as a CGI program or as a batch tool.
#include "app/page_engine_app.h"

int main(int argc, char** argv) { return CPageEngineApp().Run(argc, argv); }
