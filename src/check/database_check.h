// The database half of the template check: each statement prepared (never executed) on its
// data source, for what the database says of it and of the columns its fields name.
#pragma once

#include <vector>

#include "check/template_check.h"
#include "db/odbc_environment.h"

// Findings for `check`'s statements and named columns, in template order: a statement the
// database refuses to prepare (an unknown table or column, a syntax error) is an error, and so
// is a field naming a column its result set does not return (with the name of the column whose
// name differs only in letter case, when there is one). A data source that cannot be connected
// to is said once. Database errors are worded in `strings`, the module the check loaded.
std::vector<CFinding> CheckStatements(const CResourceStringTable& strings,
                                      const CTemplateCheck& check,
                                      const COdbcEnvironment& environment);
