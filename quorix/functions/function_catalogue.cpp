// The rows of the function catalogue, and what reads them in one place: a
// row's record (RegisterRow) and whether a record is a row's own (OwnRow).
#include "quorix/functions/function_catalogue.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "quorix/function_registry.h"
#include "quorix/image/argument_block.h"
#include "quorix/image/function_templates.h"
#include "quorix/image/standard_code.h"

namespace quorix {

namespace {

// Register-use bits for the statistics rows, min through popnstddev. Power spells out its own set
// instead, because it leaves kUsesECX out. A row that names too few bits would tell the readers of
// its record that a register is untouched when the body uses it.
constexpr uint8_t kAllFour = kChangesEAX | kUsesEBX | kUsesECX | kUsesEDX;
// The same three block registers without kChangesEAX, for the ByEBX rows sum, and, or. Those
// templates are registered as leaving EAX alone, so a change to one of them that touches EAX has
// to add the bit to its row.
constexpr uint8_t kBlockRegisters = kUsesEBX | kUsesECX | kUsesEDX;

// Fields a row leaves out are 0, none or null: a built-in function, its
// template on the x87 stack, no register-use bits, no vector form, no rule,
// no oracle form.
//
// StackNeed: the registers the code takes beyond its arguments. Flags: the
// block functions count in ECX and EDX and address the block through EBX;
// fnstsw ax changes EAX (mod, hypot, cbrt). BodySize: mov edx and the
// statistics body (100), or the 203-byte power body, which also handles the
// exponents it used to loop or go wrong on (208). The descriptions are the
// registered texts, word for word.
constexpr TFunctionRow kRows[] = {
    {.Id = TFunctionId::Sin, .Name = "sin", .ParamCount = 1, .Code = &kBuiltinTemplates.Sin, .Steps = 1,
     .VectorOp = TVectorOp::Sin, .Derivative = SinRule, .Exact = "sin",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable,
     .Description = "Returns the sine of the angle x (x in radians)."},
    {.Id = TFunctionId::Cos, .Name = "cos", .ParamCount = 1, .Code = &kBuiltinTemplates.Cos, .Steps = 1,
     .VectorOp = TVectorOp::Cos, .Derivative = CosRule, .Exact = "cos",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable,
     .Description = "Returns the cosine of the angle x (x in radians)."},
    {.Id = TFunctionId::Tan, .Name = "tan", .ParamCount = 1, .StackNeed = 1, .Code = &kBuiltinTemplates.Tan, .Steps = 2,
     .VectorOp = TVectorOp::Tan, .Derivative = TanRule, .Exact = "tan",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable,
     .Description = "Returns the tangent of x (tan(x) = sin(x)/cos(x))."},
    {.Id = TFunctionId::Cotan, .Name = "cotan", .ParamCount = 1, .StackNeed = 1, .Code = &kBuiltinTemplates.Cotan,
     .Steps = 2, .VectorOp = TVectorOp::Cotan, .Derivative = CotanRule, .Exact = "cot",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable,
     .Description = "Returns the cotangent of x (cotan(x) = 1/tan(x))."},
    {.Id = TFunctionId::Arcsin, .Name = "arcsin", .ParamCount = 1, .StackNeed = 2, .Code = &kBuiltinTemplates.Arcsin,
     .Steps = 6, .VectorOp = TVectorOp::Arcsin, .Derivative = ArcsinRule, .Exact = "asin",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable, .Description = "Returns the inverse sine of x."},
    {.Id = TFunctionId::Arccos, .Name = "arccos", .ParamCount = 1, .StackNeed = 2, .Code = &kBuiltinTemplates.Arccos,
     .Steps = 7, .VectorOp = TVectorOp::Arccos, .Derivative = ArccosRule, .Exact = "acos",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable, .Description = "Returns the inverse cosine of x."},
    {.Id = TFunctionId::Arctan, .Name = "arctan", .ParamCount = 1, .StackNeed = 1, .Code = &kBuiltinTemplates.Arctan,
     .Steps = 2, .VectorOp = TVectorOp::Arctan, .Derivative = ArctanRule, .Exact = "atan",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable, .Description = "Returns the arctangent of x."},
    {.Id = TFunctionId::Sinh, .Name = "sinh", .ParamCount = 1, .StackNeed = 2, .Flags = kNeedsEDI,
     .Code = &kBuiltinTemplates.Sinh, .Steps = 19, .VectorOp = TVectorOp::Sinh, .Derivative = SinhRule, .Exact = "sinh",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable, .Description = "Returns the hyperbolic sine of x."},
    {.Id = TFunctionId::Cosh, .Name = "cosh", .ParamCount = 1, .StackNeed = 2, .Flags = kNeedsEDI,
     .Code = &kBuiltinTemplates.Cosh, .Steps = 19, .VectorOp = TVectorOp::Cosh, .Derivative = CoshRule, .Exact = "cosh",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable, .Description = "Returns the hyperbolic cosine of x."},
    {.Id = TFunctionId::Tanh, .Name = "tanh", .ParamCount = 1, .StackNeed = 2, .Code = &kBuiltinTemplates.Tanh,
     .Steps = 21, .VectorOp = TVectorOp::Tanh, .Derivative = TanhRule, .Exact = "tanh",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable, .Description = "Returns the hyperbolic tangent of x."},
    {.Id = TFunctionId::Arcsinh, .Name = "arcsinh", .ParamCount = 1, .StackNeed = 2, .Code = &kBuiltinTemplates.Arcsinh,
     .Steps = 11, .VectorOp = TVectorOp::Arcsinh, .Derivative = ArcsinhRule, .Exact = "asinh",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable, .Description = "Calculates the inverse hyperbolic sine of x."},
    {.Id = TFunctionId::Arccosh, .Name = "arccosh", .ParamCount = 1, .StackNeed = 2, .Code = &kBuiltinTemplates.Arccosh,
     .Steps = 11, .VectorOp = TVectorOp::Arccosh, .Derivative = ArccoshRule, .Exact = "acosh",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable,
     .Description = "Calculates the inverse hyperbolic cosine of x."},
    {.Id = TFunctionId::Arctanh, .Name = "arctanh", .ParamCount = 1, .StackNeed = 2, .Flags = kNeedsEDI | kChangesEAX,
     .Code = &kBuiltinTemplates.Arctanh, .Steps = 21, .VectorOp = TVectorOp::Arctanh, .Derivative = ArctanhRule,
     .Exact = "atanh", .Accuracy = kAccuracyTable | kVectorAccuracyTable,
     .Description = "Calculates the inverse hyperbolic tangent of x."},
    {.Id = TFunctionId::Log10, .Name = "log10", .ParamCount = 1, .StackNeed = 2, .Flags = kNeedsEDI,
     .Code = &kBuiltinTemplates.Log10, .Steps = 7, .VectorOp = TVectorOp::Log10, .Derivative = Log10Rule,
     .Exact = "log10", .Accuracy = kAccuracyTable | kVectorAccuracyTable,
     .Description = "Returns the logarithm base 10 to x."},
    {.Id = TFunctionId::Log2, .Name = "log2", .ParamCount = 1, .StackNeed = 1, .Code = &kBuiltinTemplates.Log2,
     .Steps = 3, .VectorOp = TVectorOp::Log2, .Derivative = Log2Rule, .Exact = "log2",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable, .Description = "Returns the logarithm base 2 of x."},
    {.Id = TFunctionId::Log, .Name = "log", .ParamCount = 2, .StackNeed = 1, .Code = &kBuiltinTemplates.Log, .Steps = 8,
     .VectorOp = TVectorOp::Log, .Derivative = LogRule, .Exact = "log_base",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable, .Description = "Returns the logarithm base y of x."},
    {.Id = TFunctionId::Ln, .Name = "ln", .ParamCount = 1, .StackNeed = 2, .Code = &kBuiltinTemplates.Ln, .Steps = 5,
     .VectorOp = TVectorOp::Ln, .Derivative = LnRule, .Exact = "log", .Accuracy = kAccuracyTable | kVectorAccuracyTable,
     .Description = "Returns the natural logarithm of x ( ln(e)=1 )."},
    {.Id = TFunctionId::Exp, .Name = "exp", .ParamCount = 1, .StackNeed = 2, .Code = &kBuiltinTemplates.Exp,
     .Steps = 13, .VectorOp = TVectorOp::Exp, .Derivative = ExpRule, .Exact = "exp",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable,
     .Description = "Returns the value of e raised to the power of x."},
    {.Id = TFunctionId::Sqr, .Name = "sqr", .ParamCount = 1, .Code = &kBuiltinTemplates.Sqr, .Steps = 1,
     .VectorOp = TVectorOp::Sqr, .Derivative = SqrRule, .Description = "Returns x squared (x^2)."},
    {.Id = TFunctionId::Sqrt, .Name = "sqrt", .ParamCount = 1, .Code = &kBuiltinTemplates.Sqrt, .Steps = 1,
     .VectorOp = TVectorOp::Sqrt, .Derivative = SqrtRule, .Exact = "sqrt",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable, .Description = "Calculates the square root of x (x >= 0)."},
    {.Id = TFunctionId::Abs, .Name = "abs", .ParamCount = 1, .Code = &kBuiltinTemplates.Abs, .Steps = 1,
     .VectorOp = TVectorOp::Abs, .Derivative = AbsRule, .Description = "Returns the absolute value of the x."},
    {.Id = TFunctionId::Sign, .Name = "sign", .ParamCount = 1, .Flags = kChangesEAX, .Code = &kBuiltinTemplates.Sign,
     .Steps = 15, .VectorOp = TVectorOp::Sign, .Derivative = ZeroRule, .Description = "Returns the sign of x."},
    {.Id = TFunctionId::Negate, .Name = "negate", .ParamCount = 1, .Code = &kBuiltinTemplates.Negate, .Steps = 1,
     .VectorOp = TVectorOp::Negate, .Derivative = OppositeRule,
     .Description = "Returns the negative value of x. (- x)"},
    {.Id = TFunctionId::Step, .Name = "step", .ParamCount = 1, .Flags = kChangesEAX, .Code = &kBuiltinTemplates.Step,
     .Steps = 10, .VectorOp = TVectorOp::Step, .Derivative = ZeroRule, .Description = "Returns 0 if x <0, else 1"},
    {.Id = TFunctionId::Rect, .Name = "rect", .ParamCount = 1, .StackNeed = 1, .Flags = kNeedsEDI | kChangesEAX,
     .Code = &kBuiltinTemplates.Rect, .Steps = 11, .VectorOp = TVectorOp::Rect, .Derivative = ZeroRule,
     .Description = "Returns 1 if abs(x)<=0.5 else 0."},
    {.Id = TFunctionId::Fact, .Name = "fact", .ParamCount = 1, .StackNeed = 2, .Flags = kUsesEBX,
     .Code = &kBuiltinTemplates.Fact, .Steps = 22, .ExtraSlots = 1, .VectorOp = TVectorOp::Fact, .Exact = "fac",
     .Accuracy = kAccuracyTable, .Description = "Returns the faculty (!) of x. (e.g. fact(5)= 5! = 5*4*3*2*1)"},
    {.Id = TFunctionId::Bico, .Name = "bico", .ParamCount = 2, .StackNeed = 2, .Flags = kUsesEBX,
     .Code = &kBuiltinTemplates.Bico, .Steps = 46, .VectorOp = TVectorOp::Bico, .Exact = "bin",
     .Accuracy = kAccuracyTable,
     .Description = "Returns the binominal coefficient for (N over K) =  N! / ( K! * (N-K)! )"},
    {.Id = TFunctionId::Min, .Name = "min", .ParamCount = -1, .StackNeed = 2, .Passing = TPassing::Block,
     .Flags = kAllFour, .Body = &kBlockBodies.Min, .BodySize = 100, .VectorOp = TVectorOp::Min,
     .Derivative = ExtremeRule, .Description = "Returns the smallest signed value in the array"},
    {.Id = TFunctionId::Max, .Name = "max", .ParamCount = -1, .StackNeed = 2, .Passing = TPassing::Block,
     .Flags = kAllFour, .Body = &kBlockBodies.Max, .BodySize = 100, .VectorOp = TVectorOp::Max,
     .Derivative = ExtremeRule, .Description = "Returns the largest signed value in the array"},
    {.Id = TFunctionId::Power, .Name = "power", .ParamCount = 2, .StackNeed = 3, .Passing = TPassing::Block,
     .Flags = kChangesEAX | kUsesEBX | kUsesEDX, .Body = &kBlockBodies.Power, .BodySize = 208,
     .ExtraSlots = 1, .VectorOp = TVectorOp::Power, .Derivative = PowerCallRule, .Exact = "pow",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable,
     .Description = "Returns the Base raised to the power of exponent (Base is first parameter)"},
    {.Id = TFunctionId::Mean, .Name = "mean", .ParamCount = -1, .StackNeed = 2, .Passing = TPassing::Block,
     .Flags = kAllFour, .Body = &kBlockBodies.Mean, .BodySize = 100, .VectorOp = TVectorOp::Mean,
     .Derivative = MeanRule, .Accuracy = kAccuracyTable,
     .Description = "Returns the average of all values in the array"},
    {.Id = TFunctionId::TVar, .Name = "tvar", .ParamCount = -1, .StackNeed = 4, .Passing = TPassing::Block,
     .Flags = kAllFour, .Body = &kBlockBodies.TVar, .BodySize = 100, .VectorOp = TVectorOp::TVar,
     .Derivative = TVarRule, .Accuracy = kAccuracyTable,
     .Description = "Calculates the statistical variance from the array ( SUM(i=1,N)[(X(i) - Mean)**2] )"},
    {.Id = TFunctionId::Variance, .Name = "variance", .ParamCount = -1, .StackNeed = 4, .Passing = TPassing::Block,
     .Flags = kAllFour, .Body = &kBlockBodies.Variance, .BodySize = 100, .VectorOp = TVectorOp::Variance,
     .Derivative = VarianceRule, .Accuracy = kAccuracyTable,
     .Description = "Calculates the statistical sample variance from the array ( TVar / (N-1) )"},
    {.Id = TFunctionId::StdDev, .Name = "stddev", .ParamCount = -1, .StackNeed = 4, .Passing = TPassing::Block,
     .Flags = kAllFour, .Body = &kBlockBodies.StdDev, .BodySize = 100, .VectorOp = TVectorOp::StdDev,
     .Derivative = StdDevRule, .Accuracy = kAccuracyTable,
     .Description = "Returns the sample standard deviation for the elements in the array ( sqrt(variance) )"},
    {.Id = TFunctionId::PopnVariance, .Name = "popnvariance", .ParamCount = -1, .StackNeed = 4,
     .Passing = TPassing::Block, .Flags = kAllFour, .Body = &kBlockBodies.PopnVariance, .BodySize = 100,
     .VectorOp = TVectorOp::PopnVariance, .Derivative = PopnVarianceRule, .Accuracy = kAccuracyTable,
     .Description = "Calculates the population variance ( TVar/N )"},
    {.Id = TFunctionId::PopnStdDev, .Name = "popnstddev", .ParamCount = -1, .StackNeed = 4, .Passing = TPassing::Block,
     .Flags = kAllFour, .Body = &kBlockBodies.PopnStdDev, .BodySize = 100, .VectorOp = TVectorOp::PopnStdDev,
     .Derivative = PopnStdDevRule, .Accuracy = kAccuracyTable,
     .Description = "Calculates the population standard deviation ( sqrt(popnvariance) )"},
    // The standard set.
    {.Id = TFunctionId::Floor, .Name = "floor", .Set = TFunctionSet::Standard, .ParamCount = 1,
     .Code = &kStandardTemplates.Floor, .VectorOp = TVectorOp::Floor, .Derivative = ZeroRule,
     .Description = "Returns the largest whole number not above x (floor(-2.5) = -3)."},
    {.Id = TFunctionId::Ceil, .Name = "ceil", .Set = TFunctionSet::Standard, .ParamCount = 1,
     .Code = &kStandardTemplates.Ceil, .VectorOp = TVectorOp::Ceil, .Derivative = ZeroRule,
     .Description = "Returns the smallest whole number not below x (ceil(-2.5) = -2)."},
    {.Id = TFunctionId::Round, .Name = "round", .Set = TFunctionSet::Standard, .ParamCount = 1, .StackNeed = 3,
     .Code = &kStandardTemplates.Round, .VectorOp = TVectorOp::Round, .Derivative = ZeroRule,
     .Description = "Rounds x to the nearest whole number, halves away from zero (round(-2.5) = -3)."},
    {.Id = TFunctionId::Trunc, .Name = "trunc", .Set = TFunctionSet::Standard, .ParamCount = 1,
     .Code = &kStandardTemplates.Trunc, .VectorOp = TVectorOp::Trunc, .Derivative = ZeroRule,
     .Description = "Returns the whole part of x, rounded toward zero (trunc(-2.5) = -2)."},
    {.Id = TFunctionId::Frac, .Name = "frac", .Set = TFunctionSet::Standard, .ParamCount = 1, .StackNeed = 1,
     .Code = &kStandardTemplates.Frac, .VectorOp = TVectorOp::Frac, .Derivative = SameRule,
     .Description = "Returns the fractional part of x: x - trunc(x)."},
    {.Id = TFunctionId::Mod, .Name = "mod", .Set = TFunctionSet::Standard, .ParamCount = 2, .Flags = kChangesEAX,
     .Code = &kStandardTemplates.Mod, .VectorOp = TVectorOp::Mod, .Derivative = ModRule,
     .Description = "Returns the remainder of x/y with the sign of x (mod(-7,3) = -1), exact."},
    {.Id = TFunctionId::Atan2, .Name = "atan2", .Set = TFunctionSet::Standard, .ParamCount = 2,
     .Code = &kStandardTemplates.Atan2, .VectorOp = TVectorOp::Atan2, .Derivative = Atan2Rule, .Exact = "atan2",
     .Accuracy = kAccuracyTable | kVectorAccuracyTable,
     .Description = "Returns the angle of the point (x, y) in radians, -PI..PI (y is first parameter)."},
    {.Id = TFunctionId::Hypot, .Name = "hypot", .Set = TFunctionSet::Standard, .ParamCount = 2, .StackNeed = 2,
     .Flags = kChangesEAX, .Code = &kStandardTemplates.Hypot, .VectorOp = TVectorOp::Hypot, .Derivative = HypotRule,
     .Exact = "hypot", .Accuracy = kAccuracyTable | kVectorAccuracyTable,
     .Description = "Returns sqrt(x^2 + y^2), without overflow for large x and y."},
    {.Id = TFunctionId::Cbrt, .Name = "cbrt", .Set = TFunctionSet::Standard, .ParamCount = 1, .StackNeed = 3,
     .Flags = kChangesEAX, .Code = &kStandardTemplates.Cbrt, .VectorOp = TVectorOp::Cbrt, .Derivative = CbrtRule,
     .Exact = "cbrt", .Accuracy = kAccuracyTable | kVectorAccuracyTable,
     .Description = "Returns the cube root of x (cbrt(-8) = -2)."},
    {.Id = TFunctionId::Clamp, .Name = "clamp", .Set = TFunctionSet::Standard, .ParamCount = 3,
     .Code = &kStandardTemplates.Clamp, .VectorOp = TVectorOp::Clamp, .Derivative = ClampRule,
     .Description = "Returns x limited to lo..hi: lo if x < lo, hi if x > hi (clamp(x,lo,hi))."},
    {.Id = TFunctionId::Sum, .Name = "sum", .Set = TFunctionSet::Standard, .ParamCount = -1, .StackNeed = 1,
     .Passing = TPassing::ByEBX, .Flags = kBlockRegisters, .Code = &kStandardTemplates.Sum, .VectorOp = TVectorOp::Sum,
     .Derivative = SumRule, .Accuracy = kAccuracyTable, .Description = "Returns the sum of all values in the array"},
    {.Id = TFunctionId::And, .Name = "and", .Set = TFunctionSet::Standard, .ParamCount = -1, .StackNeed = 1,
     .Passing = TPassing::ByEBX, .Flags = kBlockRegisters, .Code = &kStandardTemplates.And, .VectorOp = TVectorOp::And,
     .Derivative = ZeroRule, .Description = "Returns 1 if no value in the array is 0, else 0"},
    {.Id = TFunctionId::Or, .Name = "or", .Set = TFunctionSet::Standard, .ParamCount = -1, .StackNeed = 1,
     .Passing = TPassing::ByEBX, .Flags = kBlockRegisters, .Code = &kStandardTemplates.Or, .VectorOp = TVectorOp::Or,
     .Derivative = ZeroRule, .Description = "Returns 1 if a value in the array is not 0, else 0"},
    {.Id = TFunctionId::Not, .Name = "not", .Set = TFunctionSet::Standard, .ParamCount = 1, .StackNeed = 1,
     .Code = &kStandardTemplates.Not, .VectorOp = TVectorOp::Not, .Derivative = ZeroRule,
     .Description = "Returns 1 if x = 0, else 0"},
    {.Id = TFunctionId::If, .Name = "if", .Set = TFunctionSet::Standard, .ParamCount = 3, .StackNeed = 1,
     .Passing = TPassing::Choice, .VectorOp = TVectorOp::If, .Derivative = IfRule,
     .Description = "Returns a if c is not 0, else b; only that one is computed (if(c,a,b))"},
};

// CatalogueRow(TFunctionId) uses the enum value as an index into kRows, so position and Id have to
// agree. Sin is 0 and stands first, Floor is 36 and stands at index 36. A row inserted in the
// middle needs its enumerator at the same place in TFunctionId.
constexpr bool InIdOrder() {
  for (size_t I = 0; I < std::size(kRows); ++I) {
    // A row that leaves Id out gets the default Sin, which is 0, so it fails here at any index but
    // the first. A duplicated or swapped row fails the same way, since one value cannot match two
    // positions.
    if (static_cast<size_t>(kRows[I].Id) != I) return false;
  }
  return true;
}
static_assert(InIdOrder(), "rows in TFunctionId order, one for each");
// The order check alone would pass a table whose last rows are absent, as it looks only at rows
// that exist. This one ties the count to the last enumerator: If is 50, so 51 rows are needed. An
// enumerator added after If has to take its place in this line.
static_assert(std::size(kRows) == static_cast<size_t>(TFunctionId::If) + 1);

// What the readers take for granted of every row: the built-in functions
// before the set, a lower-case name, and the code its passing needs.
constexpr bool EveryRowIsWhole() {
  // Runs at compile time through the assertion below, so a malformed row stops the build and the
  // run-time readers need not repeat these tests.
  for (size_t I = 0; I < std::size(kRows); ++I) {
    const TFunctionRow& Row = kRows[I];
    // TFunctionSet compares by its declared order, Builtin before Standard. The test looks at
    // neighbours, and that is enough: once a Standard row has appeared, a later Builtin row must
    // somewhere follow a Standard one directly. The first row has no neighbour before it, hence I
    // > 0.
    if (I > 0 && Row.Set < kRows[I - 1].Set) return false;
    // NameBucket reads the first character of each row name without a check of its own, so an
    // empty name must not reach the index.
    if (Row.Name.empty() || Row.Description[0] == '\0') return false;
    for (char Ch : Row.Name) {
      // SameName folds the caller's letters but takes the row's as they are. A capital letter in a
      // row name would therefore never match, and the function could not be found by name.
      if (Ch >= 'A' && Ch <= 'Z') return false;
    }
    // These two kinds of passing take their bytes from a template. Block rows have a Body instead,
    // and Choice rows have neither, since RegisterRow gets their code from ChoiceTest.
    const bool Coded = Row.Passing == TPassing::OnStack || Row.Passing == TPassing::ByEBX;
    // Both comparisons work in two directions: a pointer that is needed must be there, and one
    // that is not needed must be null. For sum, Coded is true, Code is set and Body is null, so it
    // passes. For if, Coded is false and both pointers are null, so it passes too. A Block row
    // that also set Code would be refused.
    if (Coded != (Row.Code != nullptr) || (Row.Passing == TPassing::Block) != (Row.Body != nullptr)) return false;
  }
  return true;
}
static_assert(EveryRowIsWhole());

// Row is a row's lower-case name. Asked for every call of a formula that is
// described for the vector engine or differentiated: no locale's tolower.
bool SameName(std::string_view Row, std::string_view Name) {
  // The lengths must agree before the loop, because the loop runs over Row's length and indexes
  // Name with the same I. It also keeps a prefix from matching: log is not taken for log10 or
  // log2.
  if (Row.size() != Name.size()) return false;
  for (size_t I = 0; I < Row.size(); ++I) {
    if (Row[I] != AsciiLower(Name[I])) return false;
  }
  return true;
}

// The rows by the length and the first letter of their names: a compile asks
// for several calls' rows by name, and a walk over all of them was a good
// part of the front end's time. Letters fold to 32 buckets by their low five
// bits (upper and lower case alike); the names of a bucket are then compared.
constexpr size_t kLettersPerLength = 32;
// Taken from the rows so that the bucket count follows the table. At present the longest name is
// popnvariance with 12 letters; a longer row name enlarges the index with no other edit.
constexpr size_t kLongestRowName = [] {
  size_t Longest = 0;
  for (const TFunctionRow& Row : kRows) Longest = std::max(Longest, Row.Name.size());
  return Longest;
}();
// Lengths run from 0 to kLongestRowName inclusive, hence the + 1: 13 lengths of 32 buckets make
// 416. The group for length 0 stays empty, but keeping it lets NameBucket multiply by the length
// directly.
constexpr size_t kNameBuckets = (kLongestRowName + 1) * kLettersPerLength;

// Name must not be empty, and its length must not exceed kLongestRowName if the result is to index
// Start. For "sin" this gives 3 * 32 + 115 % 32 = 96 + 19 = 115, and "SIN" gives the same, since
// 'S' is 83 and 83 % 32 is also 19. A digit or sign can land in a letter's bucket as well, so a
// bucket is only a list of candidates.
constexpr size_t NameBucket(std::string_view Name) {
  return Name.size() * kLettersPerLength + (static_cast<unsigned char>(Name[0]) % kLettersPerLength);
}

// Bucket B owns the entries of Rows from Start[B] up to, but not including, Start[B + 1]. Two flat
// arrays hold all the buckets, with no list or allocation for any of them, which is what lets the
// whole index be a compile-time constant.
struct TNameIndex {
  std::array<uint8_t, std::size(kRows)> Rows{};      // row numbers, bucket by bucket
  // One entry more than there are buckets, so that the last bucket has an end too. That closing
  // entry equals the number of rows.
  std::array<uint16_t, kNameBuckets + 1> Start{};    // of each bucket in Rows
};
// Rows stores row numbers in a uint8_t, whose largest value is 255, so 256 rows are the most it
// can number. Beyond that the cast in MakeNameIndex would wrap and point at wrong rows.
static_assert(std::size(kRows) <= UINT8_MAX + 1);

// A counting sort in three steps: count the rows of each bucket, turn the counts into start
// positions, then put each row number in its place. The steps depend on one another in this order.
constexpr TNameIndex MakeNameIndex() {
  // The member initializers set both arrays to zero. The counting below increments Start from
  // there, and a constant evaluation may not read an uninitialized value.
  TNameIndex Index;
  // The count of bucket B is kept one place ahead, in Start[B + 1]. After the running sum that
  // place holds the end of B, which is also the start of B + 1, and Start[0] stays 0.
  for (const TFunctionRow& Row : kRows) ++Index.Start[NameBucket(Row.Name) + 1];
  // The running sum has to go upwards, as each entry adds the finished one before it. Counts of 2,
  // 0 and 3 for the first three buckets become starts of 0, 2, 2 and an end of 5; the empty bucket
  // has equal start and end.
  for (size_t B = 0; B < kNameBuckets; ++B) Index.Start[B + 1] = static_cast<uint16_t>(Index.Start[B + 1] + Index.Start[B]);
  // Counts the rows already placed in each bucket. Keeping this apart from Start leaves the start
  // positions unchanged while the rows are filled in.
  std::array<uint16_t, kNameBuckets> Filled{};
  // Going through the table in order keeps the rows of a bucket in TFunctionId order. Bucket 115
  // receives sin, sqr and sum, as row numbers 0, 18 and 46.
  for (size_t I = 0; I < std::size(kRows); ++I) {
    const size_t Bucket = NameBucket(kRows[I].Name);
    // The post-increment yields the next free place of the bucket and then claims it. In bucket
    // 115 sin goes to Start[115], sqr to the place after it and sum to the third, which is the
    // last before Start[116].
    Index.Rows[Index.Start[Bucket] + Filled[Bucket]++] = static_cast<uint8_t>(I);
  }
  return Index;
}
// Evaluated by the compiler, so the index needs no set-up call and no locking, and a lookup works
// even while other static objects are still being initialized.
constexpr TNameIndex kNameIndex = MakeNameIndex();

}  // namespace

// The span views the static table itself, so it and pointers to its rows stay valid for the whole
// run, and nobody has to free anything.
std::span<const TFunctionRow> FunctionCatalogue() { return kRows; }

// There is no range check: Id must be one of the enumerators. A number from elsewhere cast to
// TFunctionId has to be tested against the size of the catalogue first.
const TFunctionRow& CatalogueRow(TFunctionId Id) { return kRows[static_cast<size_t>(Id)]; }

// Finds the candidates through kNameIndex and confirms one by SameName. The result points into the
// static table, so callers may keep it, and they must handle null for an unknown name.
const TFunctionRow* CatalogueRow(std::string_view Name) {
  // Both tests protect the indexing that follows. An empty name has no first character for
  // NameBucket to read, and a name of 13 letters would give bucket 416 or higher, while the last
  // one is 415.
  if (Name.empty() || Name.size() > kLongestRowName) return nullptr;
  const size_t Bucket = NameBucket(Name);
  // For an empty bucket the two bounds are equal, so the loop does not run and the answer is null.
  // "SQRT" gives bucket 4 * 32 + 19 = 147, which holds sinh, sqrt, sign and step; the second
  // comparison finds it.
  for (size_t I = kNameIndex.Start[Bucket]; I < kNameIndex.Start[Bucket + 1]; ++I) {
    const TFunctionRow& Row = kRows[kNameIndex.Rows[I]];
    if (SameName(Row.Name, Name)) return &Row;
  }
  return nullptr;
}

// Row.Code points to a span, so the dereference copies the view and not the bytes. Returning an
// empty span for Block and Choice rows spares callers the null test.
std::span<const uint8_t> RowCode(const TFunctionRow& Row) {
  return Row.Code != nullptr ? *Row.Code : std::span<const uint8_t>{};
}

// The name only proposes a row; the record must then look the way RegisterRow would have made it
// for that row's passing. The two functions have to change together, or the catalogue's own
// functions stop being recognized and lose their vector form and derivative rule.
const TFunctionRow* OwnRow(const TFunction& Record) {
  const TFunctionRow* Row = CatalogueRow(Record.Name);
  // RegisterRow passes 0 for both SaveFPU and External, so a record with either of them set did
  // not come from a row.
  if (Row == nullptr || Record.External != 0 || Record.SaveFPU != 0) return nullptr;
  // Starts as false so that a passing without a case below is treated as not the row's own.
  bool Own = false;
  switch (Row->Passing) {
    case TPassing::OnStack:
      // The code is compared by address, not by content: a record whose code is an identical copy
      // of the template elsewhere is not the row's own. The flags are tested too, since the same
      // bytes reached with arguments in another place would be a different function.
      Own = Record.ArgsOnStack != 0 && Record.ArgsByEBX == 0 && Record.Code == RowCode(*Row).data();
      break;
    case TPassing::ByEBX:
      Own = Record.ArgsByEBX != 0 && Record.Code == RowCode(*Row).data();
      break;
    // With no code address to compare, the record is known by its name, both argument flags at 0
    // and the null code. This is the combination the Block case of RegisterRow leaves behind.
    case TPassing::Block:
      // Its body is written by name: the record carries no code.
      Own = Record.ArgsOnStack == 0 && Record.ArgsByEBX == 0 && Record.Code == nullptr;
      break;
    case TPassing::Choice:
      // The passing was found through the name, and the record itself is now judged by
      // IsChoiceFunction, so a record that merely bears the name of a Choice row is not enough.
      Own = IsChoiceFunction(Record);
      break;
  }
  return Own ? Row : nullptr;
}

// Translates the row's passing into the two argument flags, the code and its size, then adds one
// record. The flag pairs (ArgsOnStack, ArgsByEBX) are 1, 0 for OnStack and Choice, 0, 1 for ByEBX
// and 0, 0 for Block.
void RegisterRow(TFunctionsList& Functions, const TFunctionRow& Row) {
  std::span<const uint8_t> Code = RowCode(Row);
  // Right for the rows with a template. For Block and Choice rows RowCode is empty and this is 0,
  // so their cases below must set the size themselves.
  auto CodeSize = static_cast<int32_t>(Code.size());
  // The starting values are those of OnStack, which is why its case has nothing to do and why
  // Choice, which changes neither flag, also counts as taking its arguments on the stack.
  uint8_t ArgsOnStack = 1;
  uint8_t ArgsByEBX = 0;
  switch (Row.Passing) {
    case TPassing::OnStack:
      break;
    case TPassing::ByEBX:
      ArgsOnStack = 0;
      ArgsByEBX = 1;
      break;
    // Code stays the empty span, so the record gets a null pointer together with a size that is
    // not 0: 208 for power, 100 for the statistics functions. The size therefore says how much to
    // reserve, not how many bytes can be read from the code pointer.
    case TPassing::Block:
      ArgsOnStack = 0;
      CodeSize = Row.BodySize;
      break;
    case TPassing::Choice:
      // The record stands for the test; the size pass counts the test and
      // the jump after the first arm.
      Code = ChoiceTest();
      // Replaces the 0 taken from the empty RowCode. The size comes from ChoiceCodeSize and not
      // from the length of the span just assigned, because it covers more than the test.
      CodeSize = ChoiceCodeSize();
      break;
  }
  // Code.data() hands over the address that OwnRow later compares with the row's template, so the
  // template itself has to be passed here and not a temporary copy. Steps is 0 for rows that leave
  // it out, as those of the standard set do.
  Functions.Add(Row.Name, Row.ParamCount, Row.StackNeed, ArgsOnStack, Row.Description, CodeSize, Row.Steps,
                Code.data(), /*Reserved=*/0, /*SaveFPU=*/0, /*External=*/0, ArgsByEBX, Row.Flags);
}

}  // namespace quorix
