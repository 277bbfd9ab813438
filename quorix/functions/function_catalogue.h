// The function catalogue: one row per built-in and standard function, the
// one place that says what each function is. The registries, code
// generation, the vector tree, the derivatives and the tests (the MPFR
// oracle, the fuzz seeds, the README's tables) read their facts of a
// function from its row; the code a row points at stays where it is written
// (the image's byte tables, the derivative rules). Internal; quorix.h does
// not include this header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "native/vector/vector_ops.h"
#include "quorix/derivatives/derivative_rules.h"

namespace quorix {

struct TBlockBody;
struct TFunction;
class TFunctionsList;

// Every function of the catalogue, in listing order: the built-in ones as
// every component registers them, then the standard set.
enum class TFunctionId : uint8_t {
  Sin, Cos, Tan, Cotan, Arcsin, Arccos, Arctan, Sinh, Cosh, Tanh, Arcsinh, Arccosh, Arctanh,
  Log10, Log2, Log, Ln, Exp, Sqr, Sqrt, Abs, Sign, Negate, Step, Rect, Fact, Bico,
  Min, Max, Power, Mean, TVar, Variance, StdDev, PopnVariance, PopnStdDev,
  // The standard set (AddStandardFunctions).
  Floor, Ceil, Round, Trunc, Frac, Mod, Atan2, Hypot, Cbrt, Clamp, Sum, And, Or, Not, If,
};

enum class TFunctionSet : uint8_t {
  Builtin,   // every component has it
  Standard,  // AddStandardFunctions registers it
};

// How the code gets a function's arguments, and what the image holds of it.
enum class TPassing : uint8_t {
  OnStack,  // Code, a template on the arguments in ST(0), ST(1), ...
  ByEBX,    // mov edx, n; mov ebx, A; Code on the argument block
  Block,    // the argument block and Body, which code generation writes for the
            // name; the record reserves BodySize bytes
  Choice,   // if: the arms are emitted around the test (standard_code.h), one runs
};

// Which of the README's accuracy tables show the function: a test holds the
// tables to the rows.
constexpr uint8_t kAccuracyTable = 1;        // Calc and CalcDouble against MPFR ("Accuracy")
constexpr uint8_t kVectorAccuracyTable = 2;  // the vector engine's functions against MPFR

struct TFunctionRow {
  TFunctionId Id = TFunctionId::Sin;
  std::string_view Name{};  // lower case, as registered and listed
  TFunctionSet Set = TFunctionSet::Builtin;
  int32_t ParamCount = 0;  // -1: one or more
  // The x87 registers the code takes beyond its arguments (beyond its result
  // for the functions of an argument block).
  uint8_t StackNeed = 0;
  TPassing Passing = TPassing::OnStack;
  uint8_t Flags = 0;                               // register-use bits (function_registry.h)
  const std::span<const uint8_t>* Code = nullptr;  // OnStack, ByEBX: its byte table (image/); else null
  const TBlockBody* Body = nullptr;                // Block: the body (argument_block.h)
  int32_t BodySize = 0;                            // Block: the bytes the record reserves
  int32_t Steps = 0;                               // the record's Steps
  // The slots the size pass counts for a call besides its arguments' block:
  // power's scratch value, and one for fact.
  int32_t ExtraSlots = 0;
  // Its operation on the vector engine; none: formulas that call it run on
  // the x87 loop.
  std::optional<TVectorOp> VectorOp{};
  TDerivativeRule Derivative = nullptr;  // null: Derivative reports error 12 for it
  // How the accuracy tests compute its exact value: the MPFR function of one
  // or two arguments by its name without "mpfr_" ("cbrt": mpfr_cbrt), or one
  // of the oracle's own forms "log_base" (ln x / ln y), "fac" (x! of whole x)
  // and "bin" (C(x, y) of whole x, y). Empty: no oracle form.
  std::string_view Exact{};
  uint8_t Accuracy = 0;          // kAccuracyTable, kVectorAccuracyTable
  const char* Description = "";  // the registered text, as ListFunctions and the tool show it
};

// Every row, in TFunctionId order.
std::span<const TFunctionRow> FunctionCatalogue();
const TFunctionRow& CatalogueRow(TFunctionId Id);
// The row of a name in any case; null for a name the catalogue lacks.
const TFunctionRow* CatalogueRow(std::string_view Name);

// The code the row points at; empty for none.
std::span<const uint8_t> RowCode(const TFunctionRow& Row);

// The row whose own record Record is; null for any other record, also for a
// function of the user's registered under a catalogue name (other code, a
// routine): only the catalogue's own records take its vector form and rule.
const TFunctionRow* OwnRow(const TFunction& Record);

// Adds the row's record to Functions.
void RegisterRow(TFunctionsList& Functions, const TFunctionRow& Row);

}  // namespace quorix
