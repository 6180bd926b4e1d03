/*
 * Builds a fresh settings value from one environment lookup per variable, keeping nothing between
 * calls.
 */
#include "request/request_settings.h"

#include <string_view>

#include "db/named_lock.h"
#include "resources/resource_module.h"

CRequestSettings ReadRequestSettings(const CVariableLookup& variable) {
  CRequestSettings settings;
  settings.lock_folder = DefaultLockFolder(variable(kLockFolderVariable));
  settings.lock_place = LockPlaceSetting(variable(kLockPlaceVariable));
  settings.resource_search_dirs = DefaultResourceSearchDirs(variable(kDataDirVariable));
  const char* allow_mode_field = variable(kModeFieldVariable);
  // Null is tested first, since a string_view must not be made from it; "YES" leaves the choice
  // off.
  settings.request_chooses_module =
      allow_mode_field != nullptr && std::string_view(allow_mode_field) == "yes";
  // Any text is stored unchecked here; unset leaves the mode empty.
  if (const char* location_mode = variable(kOperationModeVariable)) {
    settings.location_mode = CString(location_mode);
  }
  settings.failure =
      ReadFailureSettings(variable(kErrorLocationVariable), variable(kErrorLogVariable));
  return settings;
}
