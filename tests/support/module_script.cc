/*
 * Builds the text of a STRINGTABLE resource script in one loop over the ids, a few of which get a
 * fixed text.
 */
#include "support/module_script.h"

std::string ModuleScript(const std::string& mark) {
  std::string rc = "STRINGTABLE\nBEGIN\n";
  for (int id = 1; id <= 73; ++id) {
    // 73 ids without these two.
    if (id == 24 || id == 25) continue;
    std::string text = mark + " string " + std::to_string(id);
    if (id == 1) text = "<BR>";
    if (id == 26) text = mark + ": no template named.";
    if (id == 27) text = mark + ": cannot open [";
    if (id == 28) text = "].";
    if (id == 37) text = "code %d";
    rc += "  " + std::to_string(id) + ", \"" + text + "\"\n";
  }
  return rc + "END\n";
}
