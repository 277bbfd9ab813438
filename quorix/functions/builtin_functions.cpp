// The 36 built-in functions, registered by every new component in this order.
#include "quorix/functions/builtin_functions.h"

#include <cstdint>
#include <span>

#include "quorix/image/function_templates.h"
#include "quorix/quorix.h"

namespace quorix {

namespace {

struct TBuiltinRow {
  const char* Name;
  int32_t ParamCount;
  uint8_t StackNeed;
  uint8_t ArgsOnStack;
  int32_t CodeSize;
  int32_t Steps;
  uint8_t Flags;
  const char* Description;
};

// CodeSize: a row with a template (ArgsOnStack 1) registers the template's own
// length; the nine rows without one reserve 100 (mov edx + statistics body) or
// 208 (mov edx + the 203-byte power body, which also handles the exponents it
// used to loop or go wrong on). Flags: the register-use bits
// (function_registry.h).
constexpr uint8_t kAllFour = kChangesEAX | kUsesEBX | kUsesECX | kUsesEDX;

constexpr TBuiltinRow kBuiltinRows[] = {
    {"sin", 1, 0, 1, 0, 1, 0, "Returns the sine of the angle x (x in radians)."},
    {"cos", 1, 0, 1, 0, 1, 0, "Returns the cosine of the angle x (x in radians)."},
    {"tan", 1, 1, 1, 0, 2, 0, "Returns the tangent of x (tan(x) = sin(x)/cos(x))."},
    {"cotan", 1, 1, 1, 0, 2, 0, "Returns the cotangent of x (cotan(x) = 1/tan(x))."},
    {"arcsin", 1, 2, 1, 0, 6, 0, "Returns the inverse sine of x."},
    {"arccos", 1, 2, 1, 0, 7, 0, "Returns the inverse cosine of x."},
    {"arctan", 1, 1, 1, 0, 2, 0, "Returns the arctangent of x."},
    {"sinh", 1, 2, 1, 0, 19, kNeedsEDI, "Returns the hyperbolic sine of x."},
    {"cosh", 1, 2, 1, 0, 19, kNeedsEDI, "Returns the hyperbolic cosine of x."},
    {"tanh", 1, 2, 1, 0, 21, 0, "Returns the hyperbolic tangent of x."},
    {"arcsinh", 1, 2, 1, 0, 11, 0, "Calculates the inverse hyperbolic sine of x."},
    {"arccosh", 1, 2, 1, 0, 11, 0, "Calculates the inverse hyperbolic cosine of x."},
    {"arctanh", 1, 2, 1, 0, 21, kNeedsEDI | kChangesEAX, "Calculates the inverse hyperbolic tangent of x."},
    {"log10", 1, 2, 1, 0, 7, kNeedsEDI, "Returns the logarithm base 10 to x."},
    {"log2", 1, 1, 1, 0, 3, 0, "Returns the logarithm base 2 of x."},
    {"log", 2, 1, 1, 0, 8, 0, "Returns the logarithm base y of x."},
    {"ln", 1, 2, 1, 0, 5, 0, "Returns the natural logarithm of x ( ln(e)=1 )."},
    {"exp", 1, 2, 1, 0, 13, 0, "Returns the value of e raised to the power of x."},
    {"sqr", 1, 0, 1, 0, 1, 0, "Returns x squared (x^2)."},
    {"sqrt", 1, 0, 1, 0, 1, 0, "Calculates the square root of x (x >= 0)."},
    {"abs", 1, 0, 1, 0, 1, 0, "Returns the absolute value of the x."},
    {"sign", 1, 0, 1, 0, 15, kChangesEAX, "Returns the sign of x."},
    {"negate", 1, 0, 1, 0, 1, 0, "Returns the negative value of x. (- x)"},
    {"step", 1, 0, 1, 0, 10, kChangesEAX, "Returns 0 if x <0, else 1"},
    {"rect", 1, 1, 1, 0, 11, kNeedsEDI | kChangesEAX, "Returns 1 if abs(x)<=0.5 else 0."},
    {"fact", 1, 2, 1, 0, 22, kUsesEBX,
     "Returns the faculty (!) of x. (e.g. fact(5)= 5! = 5*4*3*2*1)"},
    {"bico", 2, 2, 1, 0, 46, kUsesEBX,
     "Returns the binominal coefficient for (N over K) =  N! / ( K! * (N-K)! )"},
    {"min", -1, 2, 0, 100, 0, kAllFour, "Returns the smallest signed value in the array"},
    {"max", -1, 2, 0, 100, 0, kAllFour, "Returns the largest signed value in the array"},
    {"power", 2, 3, 0, 208, 0, kChangesEAX | kUsesEBX | kUsesEDX,
     "Returns the Base raised to the power of exponent (Base is first parameter)"},
    {"mean", -1, 2, 0, 100, 0, kAllFour, "Returns the average of all values in the array"},
    {"tvar", -1, 4, 0, 100, 0, kAllFour,
     "Calculates the statistical variance from the array ( SUM(i=1,N)[(X(i) - Mean)**2] )"},
    {"variance", -1, 4, 0, 100, 0, kAllFour,
     "Calculates the statistical sample variance from the array ( TVar / (N-1) )"},
    {"stddev", -1, 4, 0, 100, 0, kAllFour,
     "Returns the sample standard deviation for the elements in the array ( sqrt(variance) )"},
    {"popnvariance", -1, 4, 0, 100, 0, kAllFour, "Calculates the population variance ( TVar/N )"},
    {"popnstddev", -1, 4, 0, 100, 0, kAllFour,
     "Calculates the population standard deviation ( sqrt(popnvariance) )"},
};

}  // namespace

// The rows as records, made once: every component shares them until it
// registers a function of its own (TFunctionsList copies them then).
const TFunctionsList& BuiltinFunctions() {
  static const TFunctionsList* const Registry = [] {
    auto* Built = new TFunctionsList;  // never destroyed: static components outlive it
    for (const TBuiltinRow& Row : kBuiltinRows) {
      const void* Code = nullptr;
      int32_t CodeSize = Row.CodeSize;
      if (Row.ArgsOnStack != 0) {
        const std::span<const uint8_t> Template = FunctionTemplate(Row.Name);
        Code = Template.data();
        CodeSize = static_cast<int32_t>(Template.size());
      }
      Built->Add(Row.Name, Row.ParamCount, Row.StackNeed, Row.ArgsOnStack, Row.Description, CodeSize, Row.Steps,
                 Code, /*Reserved=*/0, /*SaveFPU=*/0, /*External=*/0, /*ArgsByEBX=*/0, Row.Flags);
    }
    return Built;
  }();
  return *Registry;
}

void RegisterBuiltinFunctions(TQuorix& Component) { Component.Functions.ShareRecords(BuiltinFunctions()); }

}  // namespace quorix
