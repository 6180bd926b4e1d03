// The template check: what a template will do that its author most likely did not mean, found
// before any request runs it. It reads the template as the loader does and walks its elements
// as the engine and the renderer will, with the names of the loaded resource module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "resources/resource_strings.h"
#include "template/source_position.h"

enum class FindingSeverity { kWarning, kError };

struct CFinding {
  CSourcePosition position;  // line 0: the file as a whole
  FindingSeverity severity = FindingSeverity::kWarning;
  std::string message;
};

// Where the engine will look for the files a template names.
struct CCheckPlaces {
  // The folder the program runs in, where a FILE page given relatively and
  // "vendor_error.html" are looked for; empty: the current directory.
  std::string working_dir;
  // The document root a ROOTFILE page is appended to.
  std::string document_root;
};

// A statement the database check may prepare: the SQL text of a QUERY without any field
// reference, and what the template says of its data source.
struct CCheckedStatement {
  CSourcePosition position;
  std::string result_name;
  std::string sql;
  std::string data_source;  // "Default" when neither the query nor a DATABASE names one
  std::string user;
  std::string password;
};
// A column a FIELD names (tag or reference) of a result set, for the database check.
struct CNamedColumn {
  CSourcePosition position;
  std::string result_name;
  std::string column;
};

struct CTemplateCheck {
  std::vector<CFinding> findings;  // in template order
  std::vector<CCheckedStatement> statements;
  std::vector<CNamedColumn> columns;
};

// The tag and attribute names are those of `strings`, a loaded module's.
CTemplateCheck CheckTemplateText(const CResourceStringTable& strings, std::string_view text,
                                 const CCheckPlaces& places);

// The edit distance of two names, ignoring ASCII case (insertions, deletions, substitutions).
std::size_t NameDistance(std::string_view a, std::string_view b);
