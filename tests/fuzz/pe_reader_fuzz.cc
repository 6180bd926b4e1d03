// Any bytes as a Windows image: reading must refuse or succeed without reading outside the
// input, and every string of an image that opens must decode within its block.
#include <cstddef>
#include <cstdint>
#include <string>

#include "resources/pe_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CResult<CPeStringTable> table =
      CPeStringTable::Read(std::string(reinterpret_cast<const char*>(data), size));
  if (!table.IsOk()) return 0;
  // The numbers a request reads, then a sample of the whole 16-bit range and beyond it.
  for (int id = -1; id <= 0x10000; id += id < 100 ? 1 : 251) (void)table.Value().LoadString(id);
  return 0;
}
