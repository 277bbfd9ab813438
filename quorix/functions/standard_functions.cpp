// The standard set: the functions a component registers when asked
// (AddStandardFunctions), after the built-in ones and in the catalogue's
// order (function_catalogue.cpp; their code is in standard_code.cpp). The
// comparison operators that come with the set are read by the tokenizer and
// the postfix conversion.
#include "quorix/functions/builtin_functions.h"
#include "quorix/functions/function_catalogue.h"
#include "quorix/quorix.h"

namespace quorix {

namespace {

// The rows registered into Functions, as AddFunction does it.
void RegisterStandardRows(TFunctionsList& Functions) {
  for (const TFunctionRow& Row : FunctionCatalogue()) {
    if (Row.Set != TFunctionSet::Standard) continue;
    // No built-in shares a name with the set, so a record of that name is the
    // user's own: it stays, whether it came before the set or after it.
    if (Functions.Exists(Row.Name)) continue;
    RegisterRow(Functions, Row);
  }
}

// The built-in records and the set's, made once and shared like the built-in
// ones alone: a million components with the set hold one list of records.
const TFunctionsList& BuiltinAndStandardFunctions() {
  static const TFunctionsList* const Registry = [] {
    auto* Built = new TFunctionsList;  // never destroyed: static components outlive it
    Built->ShareRecords(BuiltinFunctions());
    RegisterStandardRows(*Built);
    return Built;
  }();
  return *Registry;
}

}  // namespace

void TQuorix::AddStandardFunctions() {
  // A registry still as created shares the list with the set; one changed by
  // the user's own registrations gets the rows added to it.
  if (Functions.SharesRecordsWith(BuiltinFunctions())) {
    Functions.ShareRecords(BuiltinAndStandardFunctions());
  } else if (!Functions.SharesRecordsWith(BuiltinAndStandardFunctions())) {
    RegisterStandardRows(Functions);
  }
  StandardFunctions_ = true;
}

}  // namespace quorix
