// Any bytes as a resource script: a syntax error is refused, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "resources/rc_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CResult<CStringTableSource> table =
      ReadRcStringTable(std::string_view(reinterpret_cast<const char*>(data), size));
  if (table.IsOk()) {
    for (const auto& [id, text] : table.Value().Strings()) (void)table.Value().LoadString(id);
  }
  return 0;
}
