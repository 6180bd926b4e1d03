#include "engine/operations.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collections/html_escape.h"
#include "collections/inserted_text.h"
#include "db/sql_text.h"
#include "db/statement.h"
#include "errors/failure_record.h"
#include "resources/error_text.h"
#include "resources/resource_strings.h"
#include "substitution/element_error.h"
#include "substitution/field_substitution.h"

namespace {

// What every operation of one RunOperations call reads and fills.
struct CEngineRun {
  const COdbcEnvironment& environment;
  CRequest& request;
  CFormFieldList* fields;  // the request's form, null when it has none
  CConnectionTable& connections;
  CStatementTable& statements;
  CString& error_text;
  CNamedLock& locks;
  // The file fields that the queries of the running block keep: kept when the block commits,
  // since the rows that name the files exist only then.
  std::vector<CString> block_kept_files = {};
};

// The field names of a keep attribute, blanks or commas between them.
std::vector<CString> FieldNamesOf(const CString& names) {
  std::vector<CString> fields;
  std::string_view rest = names.view();
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t,");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \t,"), rest.size());
    fields.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return fields;
}

// The file fields whose uploaded files outlive the request: the query has recorded where they
// are. In a block (`pending`), only once the block commits.
void KeepFiles(CEngineRun& run, const CString& names, std::vector<CString>* pending) {
  if (run.fields == nullptr) return;
  for (CString& field : FieldNamesOf(names)) {
    if (pending != nullptr) {
      pending->push_back(std::move(field));
    } else {
      run.fields->KeepUploads(field.view());
    }
  }
}

void SubstituteOperationAttributes(CEngineRun& run, CTemplateElement& element) {
  int row_used = 0;  // only the renderer's passes look at it
  (void)SubstituteAttributes(element, run.request, run.error_text, row_used);
}

// Why a value was not put into its statement, before the reference as written.
const char* RefusalText(CSqlRefusal why) {
  switch (why) {
    case CSqlRefusal::kInIdentifier:
      return "A field reference stands inside a quoted name of the SQL text, where no value can "
             "be inserted safely: ";
    case CSqlRefusal::kInComment:
      return "A field reference stands inside a comment of the SQL text, where no value can be "
             "inserted safely: ";
    case CSqlRefusal::kInUnicodeString:
      return "A field reference stands inside a U&amp;'...' literal of the SQL text, where no "
             "value can be inserted safely: ";
    case CSqlRefusal::kNulByte:
      return "The value of a field reference holds a NUL byte, which would end the SQL text: ";
    case CSqlRefusal::kBackslash:
      return "The value of a field reference holds a backslash, and how this database reads "
             "backslashes is not known: ";
    case CSqlRefusal::kCharacterSet:
      return "The value of a field reference holds bytes above 127, and the connection's "
             "character set could hide a backslash in them: ";
    case CSqlRefusal::kEndsItsLiteral:
      return "The value of a field reference would end its literal, which has no escape: ";
    case CSqlRefusal::kAfterBackslash:
      return "A field reference follows a backslash of its literal, which would take the "
             "value's first character: ";
    case CSqlRefusal::kNotUtf8:
      return "The value of a field reference is not UTF-8, the text of the connection: ";
    case CSqlRefusal::kNone:
      break;
  }
  return "";
}

// Runs one query element. Returns false when it failed in a way that makes a transaction
// block fail (reported, or left in the statement's error text); a query skipped by its run
// condition has not failed.
bool RunQuery(CEngineRun& run, const CTemplateElement& element, std::int16_t level,
              CDataSource* block_data_source) {
  CTemplateElement query = element;
  int row_used = 0;  // only the renderer's passes look at it
  // The statement text stays as written: its values are quoted once the data source, and with
  // it how its session reads the text, is known.
  SubstituteAttributeValues(query, run.request, run.error_text, 0, kStatementTextKept, row_used);
  std::vector<CString> references;
  CStatementParts parts = SubstituteStatementFields(
      query.GetAttributeValue(run.request.Strings().Get(kResAttrSql)).view(), run.request,
      run.error_text, row_used, references);

  const CString run_if = UnmarkedAttributeValue(run.request.Strings(), query, kResAttrRunIf);
  const CString run_then = UnmarkedAttributeValue(run.request.Strings(), query, kResAttrChooseText);
  if (!run_if.IsEmpty() && !run_then.IsEmpty() && run_if != run_then) return true;

  if (parts.text.empty() && parts.values.empty()) {
    AppendError(run.request.Strings(), run.request.Strings().Get(kResMsgNoSql), query,
                run.request.failures, run.error_text, ErrorForm::kTag);
    return false;
  }

  // A query that keeps files records their paths: it runs only where each field it names is a
  // file input of this request, whose field is the path of a file the request saved. Any
  // other field, even of that name, is a visitor's text and could name any file at all.
  const CString kept_files = UnmarkedAttributeValue(run.request.Strings(), query, kResAttrKeepFile);
  for (const CString& field : FieldNamesOf(kept_files)) {
    if (run.fields == nullptr || !run.fields->IsFileField(field.view())) {
      AppendError(run.request.Strings(), run.request.Strings().Get(kResMsgNoFormField), query,
                  run.request.failures, run.error_text, ErrorForm::kTag);
      return false;
    }
  }

  const CString name = UnmarkedAttributeValue(run.request.Strings(), query, kResAttrResult);
  if (run.statements.GetNamedObject(name) != nullptr) {
    AppendError(run.request.Strings(), run.request.Strings().Get(kResMsgResultExists), query,
                run.request.failures, run.error_text, ErrorForm::kTag);
    return false;
  }

  // Inside a block the query's own data source attributes are not read: the block decides.
  CDataSource* data_source =
      level == kBlockLevel
          ? block_data_source
          : SelectDataSource(run.environment, query, run.request, run.error_text,
                             /*declare_default=*/false, CDataSource::kLockPerStatement, run.locks);
  if (data_source == nullptr) return false;

  // A set still being stepped through would keep this statement's write (or a block's) from
  // the database file, and could see it: the rows the earlier statements have left are read
  // first.
  run.statements.ReadAllToEnd();
  std::unique_ptr<CStatement> statement;
  if (parts.values.empty()) {
    statement = std::make_unique<CStatement>(*data_source, CString(std::move(parts.text)));
  } else {
    CSqlDialect dialect;
    if (data_source->GetSqlDialect(&dialect) != 0) {
      // No connection, or a session that does not say how it reads the text: the statement
      // does not run, and the data source's text says why.
      statement = std::make_unique<CStatement>(*data_source, CString(std::move(parts.text)),
                                               data_source->GetErrorText());
    } else {
      std::string sql;
      std::size_t refused = 0;
      CSqlRefusal why = CSqlRefusal::kNone;
      if (!QuoteStatementValues(parts, dialect, sql, refused, why)) {
        CString message(RefusalText(why));
        message += HtmlEscape(references[parts.values[refused].reference].view());
        AppendErrorMessage(run.request.Strings().Get(kResSeparator).view(), message.view(),
                           run.error_text);
        return false;
      }
      // The values are in the text now: not held once more while the statement runs.
      parts = CStatementParts();
      statement = std::make_unique<CStatement>(*data_source, CString(std::move(sql)));
    }
  }
  // A list that may be empty: no rows is then no failure, neither for the page nor for a block.
  if (UnmarkedAttributeValue(run.request.Strings(), query, kResAttrEmptyOk) == "ok")
    statement->AllowNoRows();
  // The database's messages are about this query: the server log line names its place.
  run.request.failures.Note(query, data_source->GetErrorText().view());
  run.request.failures.Note(query, statement->GetErrorText().view());
  bool ok = true;
  if (level == kBlockLevel) {
    // A block's values are read before it commits (a set without rows has nothing to read).
    statement->FetchRowValues();
    ok = statement->GetErrorText().IsEmpty();
  }
  if (statement->GetErrorText().IsEmpty()) {
    KeepFiles(run, UnmarkedAttributeValue(run.request.Strings(), query, kResAttrKeepFile),
              level == kBlockLevel ? &run.block_kept_files : nullptr);
  }
  run.statements.SetNamedObject(name, std::move(statement));
  return ok;
}

// The query elements of the block that begins at `list[begin]`, through its block end;
// false when the block holds anything else or is never closed.
bool GatherBlock(const CResourceStringTable& strings, const CElementList& list, std::size_t begin,
                 CElementList& queries, std::size_t& end) {
  for (std::size_t i = begin + 1; i < list.size(); ++i) {
    if (HasTag(strings, list[i], kResTagBlockEnd)) {
      end = i;
      return true;
    }
    if (!HasTag(strings, list[i], kResTagQuery)) return false;  // a block begin inside the block
    queries.push_back(list[i]);
  }
  return false;
}

bool RunLevel(CEngineRun& run, CTemplateDoc& document, std::int16_t level,
              CDataSource* block_data_source);

// Commits the block's work and keeps its data source alive outside the table: the block's
// result sets still read rows through the connection while the page is rendered. False, with
// the work undone and the driver's words reported with the block begin element, when the
// commit fails.
bool CommitBlock(CEngineRun& run, const CTemplateElement& block, const CString& data_source_name,
                 CDataSource& data_source) {
  std::unique_ptr<CDataSource> unlinked = run.connections.RemoveKey(data_source_name);
  const bool committed = data_source.CommitTransaction() == 0;
  if (!committed) {
    // Nothing was committed: the request must not show the page as if it had been.
    data_source.MarkFailedBlock();
    AppendError(run.request.Strings(), EncodeOuterText(data_source.GetErrorText()).view(), block,
                run.request.failures, run.error_text, ErrorForm::kTag);
  }
  run.connections.KeepUnlinked(std::move(unlinked));
  return committed;
}

// Runs the transaction block that begins at `list[begin]`: all of its work is committed, or
// none of it. Returns false when the operations after it must not run; `next` is the index of
// the block's last element.
bool RunBlock(CEngineRun& run, CTemplateDoc& document, const CElementList& list, std::size_t begin,
              std::size_t& next) {
  const CTemplateElement& element = list[begin];
  CTemplateElement block = element;
  SubstituteOperationAttributes(run, block);

  const CString data_source_name =
      UnmarkedAttributeValue(run.request.Strings(), block, kResAttrDataSource);
  if (data_source_name.IsEmpty()) {
    AppendError(run.request.Strings(), run.request.Strings().Get(kResMsgNoDataSource), block,
                run.request.failures, run.error_text, ErrorForm::kTag);
    return false;
  }
  // The whole block is checked before any of it runs: a block that is not closed, or that
  // holds another block begin, runs nothing and takes no data source or lock.
  CElementList queries;
  std::size_t end = 0;
  if (!GatherBlock(run.request.Strings(), list, begin, queries, end)) {
    AppendError(run.request.Strings(), run.request.Strings().Get(kResMsgNoErrorPage), block,
                run.request.failures, run.error_text, ErrorForm::kTag);
    return false;
  }
  next = end;

  CDataSource* data_source =
      SelectDataSource(run.environment, block, run.request, run.error_text,
                       /*declare_default=*/false, CDataSource::kLockForLife, run.locks);
  if (data_source == nullptr) return false;

  document.RemoveElement(element);
  for (const CTemplateElement& query : queries) document.RemoveElement(query);
  document.RemoveElement(list[end]);

  CTemplateDoc block_document(queries);
  (void)block_document.StartElements();
  run.block_kept_files.clear();
  const bool ran = RunLevel(run, block_document, kBlockLevel, data_source);

  // Every failure of the request so far is reported with the block, also one from before it.
  const std::string_view separator = run.request.Strings().Get(kResSeparator).view();
  const CString connection_errors = run.connections.CollectErrorTexts(separator);
  std::int16_t unused_code = 0;
  const CString statement_errors = run.statements.CollectErrorTexts(separator, &unused_code);
  CString collected = connection_errors;
  collected += statement_errors;
  if (!ran) {
    // The block level has rolled back what it began.
    data_source->MarkFailedBlock();
    if (!collected.IsEmpty())
      AppendError(run.request.Strings(), collected, block, run.request.failures, run.error_text,
                  ErrorForm::kTag);
    return false;
  }
  const auto commit = [&] {
    const bool committed = CommitBlock(run, block, data_source_name, *data_source);
    if (committed) {
      for (const CString& field : run.block_kept_files) run.fields->KeepUploads(field.view());
    }
    run.block_kept_files.clear();
    return committed;
  };
  if (collected.IsEmpty()) return commit();

  // The block's own work all succeeded; what failed came before it (a lookup that found no
  // row, say). That failure is reported with the block and the operations after it do not
  // run, but it does not undo the block: its work is committed.
  AppendError(run.request.Strings(), collected, block, run.request.failures, run.error_text,
              ErrorForm::kTag);
  (void)commit();
  return false;
}

// One level of the engine. At block level: false when the block failed, after its work was
// rolled back and with nothing after the failure run. At top level: false when a block
// failed and the remaining operations were not run.
bool RunLevel(CEngineRun& run, CTemplateDoc& document, std::int16_t level,
              CDataSource* block_data_source) {
  if (level == kTopLevel) {
    CTemplateElement declaration;
    if (document.FindElement(run.request.Strings().Get(kResTagDatabase), declaration)) {
      SubstituteOperationAttributes(run, declaration);
      (void)SelectDataSource(run.environment, declaration, run.request, run.error_text,
                             /*declare_default=*/true, CDataSource::kLockPerStatement, run.locks);
    }
  } else if (block_data_source->BeginTransaction() != 0) {
    // Appended, not put in place of the engine's earlier messages; the block reports the
    // data source's text again with its begin element.
    AppendErrorMessage(run.request.Strings().Get(kResSeparator).view(),
                       EncodeOuterText(block_data_source->GetErrorText()).view(), run.error_text);
    return false;
  }

  CElementList operations;
  if (!document.CollectElements(run.request.Strings().Get(kResTagQuery),
                                run.request.Strings().Get(kResTagBlockBegin),
                                run.request.Strings().Get(kResTagBlockEnd), operations,
                                /*from_start=*/true)) {
    return true;
  }
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const CTemplateElement& element = operations[i];
    if (HasTag(run.request.Strings(), element, kResTagBlockBegin)) {
      if (!RunBlock(run, document, operations, i, i)) return false;
    } else if (HasTag(run.request.Strings(), element, kResTagQuery)) {
      if (!RunQuery(run, element, level, block_data_source) && level == kBlockLevel) {
        // All or nothing: what the block did so far is undone, and nothing more of it runs.
        (void)block_data_source->RollbackTransaction();
        return false;
      }
    }
    // A block end outside a block is skipped.
  }
  return true;
}

}  // namespace

void RunOperations(const COdbcEnvironment& environment, CTemplateDoc& document, CRequest& request,
                   CString& error_text, std::int16_t level, CDataSource* block_data_source,
                   CNamedLock& locks) {
  CEngineRun run{environment, request, request.form.get(), request.connections, request.statements,
                 error_text,  locks};
  if (level == kBlockLevel && block_data_source == nullptr) return;
  (void)RunLevel(run, document, level, block_data_source);
}

CDataSource* SelectDataSource(const COdbcEnvironment& environment, const CTemplateElement& element,
                              CRequest& request, CString& error_text, bool declare_default,
                              int lock_mode, CNamedLock& locks) {
  CConnectionTable& connections = request.connections;
  const CString name = UnmarkedAttributeValue(request.Strings(), element, kResAttrDataSource);
  if (name.IsEmpty()) {
    if (declare_default) {
      AppendError(request.Strings(), request.Strings().Get(kResMsgNoDataSource), element,
                  request.failures, error_text, ErrorForm::kTag);
      return nullptr;
    }
    if (CDataSource* existing = connections.GetNamedObject(""); existing != nullptr) {
      return existing;
    }
    // The default data source serves single statements, whatever lock mode was asked for.
    auto created =
        std::make_unique<CDataSource>(CString("Default"), CString(), CString(), environment,
                                      CDataSource::kLockPerStatement, locks, request.Strings());
    created->ShareReadingRule(request.reading_rule);
    CDataSource* result = created.get();
    connections.SetNamedObject("", std::move(created));
    return result;
  }
  if (CDataSource* existing = connections.GetNamedObject(name); existing != nullptr) {
    return existing;
  }
  auto created = std::make_unique<CDataSource>(
      name, UnmarkedAttributeValue(request.Strings(), element, kResAttrUser),
      UnmarkedAttributeValue(request.Strings(), element, kResAttrPassword), environment, lock_mode,
      locks, request.Strings());
  created->ShareReadingRule(request.reading_rule);
  CDataSource* result = created.get();
  connections.SetNamedObject(declare_default ? std::string_view() : name.view(),
                             std::move(created));
  return result;
}
