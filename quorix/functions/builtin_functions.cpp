// The built-in functions, registered by every new component in the
// catalogue's order (function_catalogue.cpp holds their rows).
#include "quorix/functions/builtin_functions.h"

#include "quorix/functions/function_catalogue.h"
#include "quorix/quorix.h"

namespace quorix {

// The rows as records, made once: every component shares them until it
// registers a function of its own (TFunctionsList copies them then).
const TFunctionsList& BuiltinFunctions() {
  static const TFunctionsList* const Registry = [] {
    auto* Built = new TFunctionsList;  // never destroyed: static components outlive it
    for (const TFunctionRow& Row : FunctionCatalogue()) {
      if (Row.Set == TFunctionSet::Builtin) RegisterRow(*Built, Row);
    }
    return Built;
  }();
  return *Registry;
}

void RegisterBuiltinFunctions(TQuorix& Component) { Component.Functions.ShareRecords(BuiltinFunctions()); }

}  // namespace quorix
