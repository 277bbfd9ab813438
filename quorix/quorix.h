// TQuorix: compiles a formula once into x87 machine code and evaluates it with
// one direct call.
//
//   TQuorix q(nullptr);
//   q.SetFormula("sqrt(abs(x/2.5))*cos(x)");
//   TQuorixError error;
//   q.Compile(error);            // error.Code 0 on success
//   long double y = q.Evaluate({1.5L});
//
// Threads: a compiled component may be shared. Calc, CalcDouble,
// CalcNoParams, CalcChecked, CalcColumns, Evaluate and EvaluateChecked may run on any
// number of threads at once, each call with its own values, giving bit for bit
// what one thread gives: everything an evaluation writes lives in the call's
// own stack frame, and the data area is read-only from a successful Compile to
// the next Compile or Reset (a write into it faults); what a first use builds
// (CalcDouble's entry, the vector programs, the entries for columns) is
// installed once, by whichever thread finishes it first. Compile, Reset and the
// setters must not overlap with evaluations of the same component. Separate
// components compile and evaluate on separate threads freely.
#pragma once

#include <alloca.h>
#include <atomic>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Installed, native/ and platform/ sit inside include/quorix/ beside this
// header: these paths resolve from its own directory there, and from the
// repository root in the source tree.
#include "native/native.h"
#include "platform/classes.h"
#include "platform/sysutils.h"
#include "constants.h"
#include "function_registry.h"
#include "parts.h"

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

// The compile error record; owned by the caller of Compile. Position counts
// in the stored Formula (blanks left out, upper case); SourcePosition in the
// text given to SetFormula, blanks and case as typed, for a caret under what
// the user wrote. Both are 1-based, 0 when no position applies.
struct TQuorixError {
  uint8_t Code = 0;
  int32_t Position = 0;
  std::string Message;
  int32_t SourcePosition = 0;
};

// A bad entry of Parameters.
class EParametersError : public Exception {
 public:
  using Exception::Exception;
};

// A bad argument of a bulk evaluation: a null column or result array, a
// column count other than the formula's, a count or stride that reaches
// beyond what memory can hold, results that overlap a column in part, or a
// component that is not compiled. Raised before anything runs.
class EArgumentError : public Exception {
 public:
  using Exception::Exception;
};

// How CalcColumns runs. Threads is the most threads it may take: 0 stands
// for CurrentThreads(), 1 only the caller's thread; a call takes as many as
// its work pays for (the first rows run on the caller's thread, and their
// time tells), so a small call stays on the caller's thread. Checked: the
// rows run with the x87 exceptions masked, and afterwards EInvalidOp,
// EZeroDivide or EOverflow names the first row that faulted (in the message
// and in its Row); every result is written either way.
// The arithmetic of CalcColumns over doubles. Extended: the x87 code, bit
// for bit Calc rounded to double. Double: the vector engine, four (AVX2) or
// eight (AVX-512) rows per instruction in IEEE double with the formula's
// order of operations and no fused multiply-add, the functions from SLEEF
// (within 1 ULP where the README's table says so); a formula that calls fact,
// bico or a function of the user's, or a processor without AVX2, runs the
// x87 code instead (Engine says which). CalcColumns over long doubles
// ignores it.
enum class TBulkPrecision { Extended, Double };

// The code that runs CalcColumns: the x87 loop or the vector engine with
// the instruction set named.
enum class TBulkEngine { X87, Avx2, Avx512 };

struct TBulkOptions {
  unsigned Threads = 0;
  bool Checked = false;
  TBulkPrecision Precision = TBulkPrecision::Extended;
};

// A parameter's value by name, for Evaluate and EvaluateChecked.
struct TNamedValue {
  std::string_view Name;
  long double Value;
};
// The values of one evaluation by name: {{"x", 2.0L}, {"y", 10.0L}}, or a
// span of them. It refers to the values it is given: a parameter, never
// kept beyond the call.
class TValuesByName {
 public:
  TValuesByName(std::initializer_list<TNamedValue> Values) : Values_(Values.begin(), Values.size()) {}
  explicit TValuesByName(std::span<const TNamedValue> Values) : Values_(Values) {}
  const TNamedValue* begin() const { return Values_.data(); }
  const TNamedValue* end() const { return Values_.data() + Values_.size(); }

 private:
  std::span<const TNamedValue> Values_;
};

// The threads CalcColumns' Threads 0 stands for: the processors the
// process may run on (its affinity mask, as oneTBB counts them), at most the
// whole number in the environment variable QUORIX_NUM_THREADS when it holds
// one from 1 up (any other value is ignored). Read at every call.
unsigned CurrentThreads();

struct TVectorState;  // the vector engine's program of the current formula
struct TColumnEntries;  // the native entries for columns of the current image

class TQuorix;
using TValidateParameter = std::function<void(TQuorix* Sender, std::string Parameter, bool& Valid)>;
using TGetParameterValue =
    std::function<void(TQuorix* Sender, std::string Parameter, Extended& Value)>;
using TGetErrorText = std::function<void(TQuorix* Sender, int32_t Code, std::string& Text)>;

// An event of the component: no handler, or one handler of the type
// THandler (one of the std::function types above), set and called as that
// std::function is. It keeps the handler behind one pointer: a live formula
// whose events are unset (nearly every one) pays 8 bytes for each instead of
// a whole std::function.
template <class THandler>
class TEvent {
 public:
  TEvent() = default;
  TEvent(const TEvent& Other) { *this = Other; }
  TEvent& operator=(const TEvent& Other) {
    if (this != &Other) Handler_ = Other.Handler_ ? std::make_unique<THandler>(*Other.Handler_) : nullptr;
    return *this;
  }
  TEvent& operator=(std::nullptr_t) {
    Handler_.reset();
    return *this;
  }
  template <class TCallable>
    requires std::is_constructible_v<THandler, TCallable&&>
  TEvent& operator=(TCallable&& Handler) {
    THandler Made(std::forward<TCallable>(Handler));
    Handler_ = Made ? std::make_unique<THandler>(std::move(Made)) : nullptr;
    return *this;
  }
  explicit operator bool() const { return Handler_ != nullptr; }
  template <class... TArgs>
  void operator()(TArgs&&... Args) const {
    if (!Handler_) throw std::bad_function_call();
    (*Handler_)(std::forward<TArgs>(Args)...);
  }

 private:
  std::unique_ptr<THandler> Handler_;
};

// The evaluation entries: the address of the first value (consecutive 10-byte
// values in the order of Parameters) and the index of the last one.
using TCalc = long double (*)(const Extended* Values, int32_t High);
using TCalcNoParams = long double (*)();
// The same formula for callers whose values are doubles: consecutive 8-byte
// values, loaded exactly, so the result is bit for bit that of Calc given the
// same values as Extended.
using TCalcDouble = long double (*)(const double* Values, int32_t High);
// An external routine a formula can call: its arguments and the index of the last.
// It must not throw: an exception cannot unwind through generated code.
using TExternalRoutine = long double (*)(const Extended* Args, int32_t High);

// TQuorix::CalcDouble: called like a TCalcDouble, and read as one it gives the
// entry itself, which a loop may keep and call until the next Compile or
// Reset. A compile translates only the entry for 10-byte values; the first
// call from doubles (or the first read as a TCalcDouble) translates this one,
// once: threads that race there each translate, the first to finish
// installs, and every thread then runs that one entry. A translation that
// fails for want of memory raises std::bad_alloc in the call that asked,
// and the next call tries again; a formula that reads its values itself has
// no entry for doubles, and every call raises ETranslationError.
class TCalcDoubleEntry {
 public:
  explicit TCalcDoubleEntry(const TQuorix& Owner) : Owner_(Owner) {}
  TCalcDoubleEntry(const TCalcDoubleEntry&) = delete;
  TCalcDoubleEntry& operator=(const TCalcDoubleEntry&) = delete;

  long double operator()(const double* Values, int32_t High) const { return Resolved()(Values, High); }
  operator TCalcDouble() const { return Resolved(); }  // NOLINT: reads as the function pointer it stands for

 private:
  friend class TQuorix;
  TCalcDouble Resolved() const {
    const TCalcDouble Installed = Entry_.load(std::memory_order_acquire);
    return Installed != nullptr ? Installed : Translate();
  }
  TCalcDouble Translate() const;
  // Null: compiled, the entry not translated yet.
  void PointAt(TCalcDouble Target) { Entry_.store(Target, std::memory_order_release); }

  const TQuorix& Owner_;
  mutable std::atomic<TCalcDouble> Entry_{nullptr};
};

// What TCalcDoubleEntry installs: the native entry for doubles of the current
// image, in a block of the code heap of its own.
struct TDoubleRowEntry {
  THeapBlock Block{THeapBlock::TKind::Code};
  // Null for an image that reads its values other than through its
  // parameter loads.
  TCalcDouble Entry = nullptr;
};

class TQuorix : public TComponent {
 public:
  explicit TQuorix(TComponent* Owner);
  ~TQuorix() override;

  // ---- Published properties and events -------------------------------------
  const std::string& Formula() const { return FormulaText_; }
  // Stores the text without its blanks, in upper case. A blank that stood
  // inside what then reads as one number or name ("2 3", "sin x") makes
  // Compile report error 3 there instead of joining the two.
  void SetFormula(std::string_view Text);
  // The 1-based position in the text given to SetFormula of the character at
  // the 1-based Position of the stored Formula; just past the last character
  // typed for a Position past the end; 0 for 0.
  int32_t SourcePositionOf(int32_t Position) const;
  TStringList& Parameters() { return ParameterList_; }
  const TStringList& Parameters() const { return ParameterList_; }
  void SetParameters(const TStringList& Lines);
  // The list is made at the first change: until then the component reads an
  // empty one that all components share.
  TConstantsList& Constants();
  const TConstantsList& Constants() const;
  void SetConstants(const TConstantsList& Source);  // copies the items in

  TEvent<TValidateParameter> OnValidateParameter;
  TEvent<TGetParameterValue> OnGetParameterValue;  // published; never called
  TEvent<TGetErrorText> OnGetErrorText;

  // ---- Operations -----------------------------------------------------------
  void Compile(TQuorixError& Error);
  void Reset();
  void FreeNodes();
  std::string GetErrorText(int32_t Code);
  // What the usual mistake behind Error (from compiling Formula) most likely
  // was, in the language's own spelling: for x**2 "'^' is the power
  // operator", for foo(x) "FOO is not a function (ListFunctions lists
  // them)" with Listing named there; empty when none is seen. The error's
  // code and message stay as they are.
  std::string Hint(const TQuorixError& Error, std::string_view Listing = "ListFunctions") const;

  void AddFunction(std::string_view FunctionName, int32_t ParamCount, uint8_t StackNeed,
                   uint8_t ArgsOnStack, std::string_view Description, int32_t CodeSize,
                   int32_t Steps, const void* Code, int32_t Reserved, uint8_t SaveFPU,
                   uint8_t External, uint8_t ArgsByEBX, uint8_t Flags);
  // A C++ routine as an external function (ParamCount -1: any number of
  // arguments). The x87 registers in use are saved around its call.
  // Evaluations on several threads call the routines of both overloads
  // concurrently, each with its own argument block: a routine must be safe
  // for that, and must not compile or reset the component that calls it.
  void AddFunction(std::string_view FunctionName, int32_t ParamCount, std::string_view Description,
                   TExternalRoutine Routine);
  // Registers the standard set (the README's table "The standard set";
  // ListFunctions lists them after the built-in functions) and makes the
  // comparison operators < <= > >= = <> part of the formula language of
  // this component.
  // A component that never calls it reads its formulas as without the set.
  void AddStandardFunctions();
  bool HasStandardFunctions() const { return StandardFunctions_; }
  void AddConstant(std::string_view ConstantName, std::string_view Description, const Extended& Value);
  void SortConstants();
  // A null List receives a new list that the caller then owns.
  void ListFunctions(TStringList*& List);
  void ListFunctions(TStringList& List);

  // ---- Derivatives ------------------------------------------------------------
  // The formula text of the derivative of the compiled formula by the
  // parameter Name (any case), simplified: numbers folded, the 0 and 1
  // identities dropped, a number's sign shown once. It compiles with this
  // component's settings, plus the standard set when it chooses (min, max,
  // clamp, if: CompileDerivative switches the set on in its target). An
  // error (nothing compiled, Name not in Parameters, a function without a
  // rule: "No derivative for FACT") fills Error as a compile error does, with
  // the codes below, and gives an empty text; nothing throws for the
  // formula's content.
  std::string Derivative(const std::string& Name, TQuorixError& Error) const;
  // The derivative compiled into Target, which gets this component's
  // parameters in their order (one column set feeds both), its constants,
  // functions and derivative rules, and the standard set where this
  // component has it or the derivative needs it.
  void CompileDerivative(const std::string& Name, TQuorix& Target, TQuorixError& Error) const;
  // The derivatives by every parameter, in the order of Parameters, each
  // compiled into a component of its own; empty after an error.
  std::vector<std::unique_ptr<TQuorix>> Gradient(TQuorixError& Error) const;
  // The derivatives of a function of the user's by each of its arguments, as
  // formulas in X1, X2, ... (the arguments); a function without them has no
  // derivative. A function of any number of arguments cannot have them.
  // Takes Source's constants (both lists), functions, derivative rules and
  // standard set, replacing this component's own; the formula and
  // parameters stay.
  void CopySettingsFrom(const TQuorix& Source);
  void SetFunctionDerivatives(std::string_view FunctionName, std::vector<std::string> PerArgument);
  const std::vector<std::string>* FunctionDerivatives(std::string_view FunctionName) const;

  // ---- Evaluation -------------------------------------------------------------
  // Calc and CalcDouble trust their caller: Values must point at one value for
  // every entry of Parameters (High is not read), and nothing checks that.
  // Evaluate and EvaluateChecked count the values first. All of these may be
  // called from many threads at once (see the top of this header).
  TCalc Calc;
  TCalcNoParams CalcNoParams;
  TCalcDoubleEntry CalcDouble{*this};  // translated at its first use (see TCalcDoubleEntry)

  // Packs the values into 10-byte values on the stack and calls Calc. Fewer
  // values than Parameters().Count() raise EParametersError before anything
  // runs; values beyond that count are not read.
  long double Evaluate(std::initializer_list<long double> Values) const {
    CheckValueCount(Values.size());
    auto* Packed = static_cast<Extended*>(alloca(sizeof(Extended) * (Values.size() + 1)));
    int32_t I = 0;
    for (long double V : Values) Packed[I++] = V;
    return Calc(Packed, I - 1);
  }
  // The values by name (any case, as in the formula):
  // Evaluate({{"x", 2.0L}, {"y", 10.0L}}). Every parameter needs exactly one
  // value; a name missing, unknown or given twice raises EParametersError
  // before anything runs, so the order of Parameters cannot bite.
  long double Evaluate(const TValuesByName& Values) const {
    auto* Packed = static_cast<Extended*>(alloca(sizeof(Extended) * (Parameters().Count() + 1)));
    return Calc(Packed, PackByName(Values, Packed));
  }
  // Evaluates with the x87 exceptions masked and raises EInvalidOp, EZeroDivide
  // or EOverflow from the status flags afterwards; the caller's control word is
  // left as it was.
  long double CalcChecked(const Extended* Values, int32_t High) const;
  long double EvaluateChecked(std::initializer_list<long double> Values) const {
    CheckValueCount(Values.size());
    auto* Packed = static_cast<Extended*>(alloca(sizeof(Extended) * (Values.size() + 1)));
    int32_t I = 0;
    for (long double V : Values) Packed[I++] = V;
    return CalcChecked(Packed, I - 1);
  }
  long double EvaluateChecked(const TValuesByName& Values) const {
    auto* Packed = static_cast<Extended*>(alloca(sizeof(Extended) * (Parameters().Count() + 1)));
    return CalcChecked(Packed, PackByName(Values, Packed));
  }
  // IEEE double per call: the formula for one row of doubles (a value for
  // every entry of Parameters; High is not read), bit for bit what
  // CalcColumns with TBulkPrecision::Double writes for that row: the vector
  // engine's arithmetic in IEEE double, or where it does not run the
  // formula (Engine() and VectorFallback() say why) the x87 code's value
  // rounded to double, as CalcColumns falls back to it. The first call after
  // a compile builds the vector program, as the first Double CalcColumns
  // does; any number of threads may call at once.
  double CalcIEEE(const double* Values, int32_t High) const;
  // The same, raising EInvalidOp, EZeroDivide or EOverflow exactly where a
  // checked CalcColumns in Double precision raises for the row.
  double CalcIEEEChecked(const double* Values, int32_t High) const;
  // Bulk evaluation: one formula over many rows. Columns holds one array per
  // entry of Parameters, in that order (another count of columns raises
  // EArgumentError: "CalcColumns: 1 column given, the formula has 3
  // parameters (A, B, C)"), each Count values long; Results[i] receives the
  // value of row i. For doubles, Results[i] is bit for bit
  // (double)CalcDouble(row i) (the 80-bit result rounded once, to double);
  // for long doubles, bit for bit Calc(row i). A formula without parameters
  // fills Results with its one value. Count 0 does nothing once the columns
  // are counted. A null column or Results with Count > 0, a Count whose
  // bytes an array cannot hold, Results overlapping a column in part (the
  // very array of a column is fine: each row reads before it writes), or a
  // component that is not compiled, raises EArgumentError before anything
  // runs. The rows run in blocks inside the native code, the blocks spread
  // over at most Options.Threads threads, each under the caller's x87 control
  // word. Checked: see TBulkOptions; a result that overflows the double
  // counts as an overflow. Unchecked, a fault the caller has unmasked traps
  // on the thread that runs its row.
  void CalcColumns(std::span<const double* const> Columns, size_t Count, double* Results,
                   const TBulkOptions& Options = {}) const;
  void CalcColumns(std::span<const long double* const> Columns, size_t Count, long double* Results,
                   const TBulkOptions& Options = {}) const;
  // Columns that need not be contiguous: row i of column J is
  // Columns[J][i * Strides[J]], the stride counted in values (1: contiguous;
  // 0: one value for every row, read where it is; negative: backwards), one
  // stride per column.
  void CalcColumns(std::span<const double* const> Columns, std::span<const std::ptrdiff_t> Strides, size_t Count,
                   double* Results, const TBulkOptions& Options = {}) const;
  void CalcColumns(std::span<const long double* const> Columns, std::span<const std::ptrdiff_t> Strides,
                   size_t Count, long double* Results, const TBulkOptions& Options = {}) const;
  // The same with a bare pointer to the columns: it trusts its pointer, as
  // Calc does, to point at one column for every entry of Parameters
  // (Columns may be null for a formula without parameters).
  [[deprecated("pass the columns as a std::span, which carries their count")]]
  void CalcColumns(const double* const* Columns, size_t Count, double* Results,
                   const TBulkOptions& Options = {}) const;
  [[deprecated("pass the columns as a std::span, which carries their count")]]
  void CalcColumns(const long double* const* Columns, size_t Count, long double* Results,
                   const TBulkOptions& Options = {}) const;
  // The engine CalcColumns over doubles runs with Precision (X87 for
  // Extended and for a component that is not compiled), and why the vector
  // engine does not run this formula ("FACT has no vector form", "no AVX2 on
  // this processor"; empty when it does). The first ask for Double compiles
  // the formula's vector code; the environment variable QUORIX_VECTOR_ISA
  // "avx2" or "none" keeps it from the wider sets.
  TBulkEngine Engine(TBulkPrecision Precision = TBulkPrecision::Double) const;
  std::string VectorFallback() const;

  bool IsCompiled() const;
  // Raises EParametersError when Given is below Parameters().Count().
  void CheckValueCount(size_t Given) const;
  // Puts each value at its parameter's place in Packed (room for one per
  // parameter) and gives the index of the last; EParametersError as for
  // Evaluate by name.
  int32_t PackByName(const TValuesByName& Values, Extended* Packed) const;

  // ---- Streaming ----------------------------------------------------------------
  std::string ClassName() const override { return "TQuorix"; }
  void WriteProperties(TWriter& Writer) override;
  bool ReadProperty(const std::string& PropName, TReader& Reader) override;

  // ---- Compile stages (public so tests and tools can look at each one) --------
  void ConvertToUPN(TQuorixError& Error);
  void Tokenize(TQuorixError& Error);
  // False when the postfix list does not form a tree; Error then says why.
  bool BuildTree(TQuorixError& Error);
  void CheckStackDepth(TResortedList* Node);
  void EstimateSize(TResortedList* Node);
  // Counts the extra parking that keeps the x87 stack within eight registers
  // where the spill rule does not reach; adds nothing for other formulas.
  void EstimateParking(TResortedList* Node);
  // Grows the blocks, seeds the data area, emits entry, body and exit.
  void GenerateCode();
  void EmitNode(TResortedList* Node);
  void CopyTemplate(const TFunction* Function);
  void EmitCallBody(TUPNPart* Part, const TFunction* Function, uint32_t SlotAAddress);
  void GrowCodeBuffer();
  void GrowDataArea();
  // Has the back end translate and install the image's entry for 10-byte
  // values; points Calc and CalcNoParams at it, and CalcDouble at its
  // translation at the first use. The back end raises ETranslationError
  // (native/native.h) for an image it cannot translate; the formula is then
  // not compiled.
  void InstallNativeCode();

  // ---- Members (read access for tests and tools) ------------------------------
  TFunctionsList Functions;
  TKonstanteList ConstantList;
  // The two working lists of the postfix conversion, empty in a compiled
  // formula: 8-byte lists.
  TSlimList<std::unique_ptr<TPreProcPart>> OperatorStack;
  TPartList<TUPNPart> UPNList;
  TSlimList<std::unique_ptr<TPreProcPart>> TokenList;
  TResortedList* TreeRoot = nullptr;
  TResortedList* TreeTop = nullptr;
  TNodeList NodeList;
  uint8_t* CodeBuffer = nullptr;  // working pointers; null while a block moves
  uint8_t* DataArea = nullptr;
  // The counts and flags of the compile, the four-byte ones first, then the
  // one-byte ones, so that they pack.
  int32_t StackDepth = 0;
  int32_t CodeEstimate = 0;
  int32_t SlotEstimate = 0;
  int32_t CodeBufferSize = 0;
  int32_t DataAreaSize = 0;
  int32_t CodeLength = 0;
  int32_t SlotCount = 0;
  int32_t NativeFrameSize = 0;  // stack bytes one evaluation takes for its temporaries
  // Of NativeBlock (a block holds less than 4 GiB): the bytes of native code
  // of the entry for 10-byte values, and the bytes in use (constant pool,
  // the entries, padding).
  uint32_t NativeLength = 0;
  uint32_t NativeBlockUsed = 0;
  uint8_t RegisterFlags = 0;
  bool ParamsInESI = false;
  bool SpillMode = false;
  uint8_t LiveDepth = 0;
  bool NeedsEDX = false;

 private:
  bool StandardFunctions_ = false;  // beside the flags above, in their padding

 public:
  TCodeFacts CodeFacts;  // recorded while emitting, read by the translation
  // The x87 registers each node needs, as EstimateParking found them for
  // TreeRoot; the emission of that tree takes them over instead of finding
  // them again.
  TSlimList<std::pair<const TResortedList*, uint8_t>> ParkingNeeds;
  // The owned blocks behind CodeBuffer and DataArea, and the block of the code
  // heap that holds the translated native code of the last successful compile.
  // The data area is a block of the data heap: read-only at DataArea (a write
  // there faults), written through its other view while code is generated.
  std::unique_ptr<uint8_t[]> CodeBlock;
  THeapBlock DataBlock{THeapBlock::TKind::Data};
  THeapBlock NativeBlock{THeapBlock::TKind::Code};
  // The entries CalcColumns runs a block of rows through: installed at the
  // first CalcColumns after a compile, freed by Reset; set once by whichever
  // thread gets there first.
  mutable std::atomic<TColumnEntries*> ColumnEntries{nullptr};
  // The entry CalcDouble runs: installed at its first use after a compile,
  // freed by Reset; set once by whichever thread gets there first.
  mutable std::atomic<TDoubleRowEntry*> DoubleRowEntry{nullptr};
  // Built at the first use of the vector engine, freed by Reset; set once
  // by whichever thread gets there first.
  mutable std::atomic<TVectorState*> VectorState{nullptr};

  void PointAtNotCompiled();

 private:
  std::string FormulaText_;
  // The runs of blanks SetFormula left out: the 0-based index in FormulaText_
  // of the character each run stood before, and its length. Most formulas
  // have few, so a live formula pays little for them.
  struct TBlankRun {
    int32_t Before;
    int32_t Length;
  };
  TSlimList<TBlankRun> BlankRuns_;
  // Fills Error.SourcePosition from Error.Position unless a stage set it.
  void FillSourcePosition(TQuorixError& Error) const;
  TStringList ParameterList_;
  // What few components have, made at the first need: a Constants list of
  // their own (until then they read an empty one all share), and the
  // derivatives of the user's functions by upper-case name and argument.
  using TFunctionDerivatives = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct TOwnSettings {
    TConstantsList Constants{nullptr};
    TFunctionDerivatives FunctionDerivatives;
  };
  std::unique_ptr<TOwnSettings> OwnSettings_;
  TOwnSettings& OwnSettings();
};

// The error codes of Derivative beyond those of Compile. The message is the
// text, and for the first two a blank and the name concerned.
constexpr uint8_t kNoDerivativeError = 12;    // "No derivative for"
constexpr uint8_t kNotAParameterError = 13;   // "Not a parameter of the formula"
constexpr uint8_t kNotCompiledError = 14;     // "The formula has not been compiled"
constexpr uint8_t kDerivativeTooLargeError = 15;  // "The derivative is too large"

// The routines the entries point at while nothing is compiled: they show
// "The formula has not been compiled yet,\r\nor an error has occured." and give 0.0.
long double NotCompiled(const Extended* Values, int32_t High);
long double NotCompiledNoParams();
long double NotCompiledDouble(const double* Values, int32_t High);

}  // namespace quorix

#pragma GCC visibility pop
