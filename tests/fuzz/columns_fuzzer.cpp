// Fuzz target: CalcColumns over fuzzed formulas and columns. The input is
// that of the formula fuzzer (formula_input.h); its tail, after the formula
// fuzzer's two bytes (options, rounding and precision), holds the call:
//
//   byte 2: bits 0-1 the threads (1, 2, 3, 0), bit 2 the vector engine
//           (Precision Double), bit 3 long doubles instead of doubles,
//           bits 4-6 the count's range (kCountBases)
//   byte 3: added to the count
//   bytes 4 ...: a stride per column (low two bits: 1, 0, 2, -1)
//   then the columns' values, row by row, as TValueSource reads them
//   (edge values from its table when the bytes run out).
//
// Every row's result must be the bits of the per-row entry: CalcDouble
// rounded to double (Calc of the widened values for an image that reads its
// values itself), Calc for long doubles, the vector engine on that row
// alone for Double. A checked run must leave the unchecked run's bits and
// raise, for the first row that faults alone, the exception of its flags,
// with its Row; an unchecked run raises nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "formula_input.h"
#include "fuzz_checks.h"
#include "platform/dialogs.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

using namespace fuzz_input;

long double SumOfArguments(const Extended* Args, int32_t High) {
  long double Sum = 0;
  for (int32_t I = 0; I <= High; ++I) Sum += static_cast<long double>(Args[I]);
  return Sum;
}

// fstp st(0); fld tbyte [eax]: a template that reads the first value itself,
// so the formula has no entry for columns and runs row by row. It relies on
// EAX still pointing at the values, which a formula whose code changes EAX
// (power's fnstsw ax, for one; the code then reads its parameters through
// ESI) does not keep: such a formula with FIRST is passed over.
constexpr uint8_t kFirstValue[] = {0xDD, 0xD8, 0xDB, 0x28};

// Rows around the edges that matter: a vector's width, the probe of 256
// rows, the block of 4096 and the vector engine's of 8192.
constexpr size_t kCountBases[] = {1, 1, 8, 250, 4090, 8185, 1, 30};
constexpr std::ptrdiff_t kStrides[] = {1, 0, 2, -1};

constexpr uint16_t kInvalid = 0x01, kZeroDivide = 0x04, kOverflow = 0x08, kStackFault = 0x40;
constexpr uint16_t kCounted = kInvalid | kZeroDivide | kOverflow | kStackFault;

uint16_t Status() {
  uint16_t Word = 0;
  asm volatile("fnstsw %0" : "=m"(Word) : : "memory");
  return Word;
}
void ClearStatus() { asm volatile("fnclex" : : : "memory"); }
uint16_t ControlWord() {
  uint16_t Word = 0;
  asm volatile("fnstcw %0" : "=m"(Word));
  return Word;
}
void SetControlWord(uint16_t Word) { asm volatile("fldcw %0" : : "m"(Word) : "memory"); }

bool SameBits(double A, double B) { return std::memcmp(&A, &B, sizeof A) == 0; }
bool SameBits(long double A, long double B) { return std::memcmp(&A, &B, 10) == 0; }

// The exception a checked run raises for a row with these flags.
std::string KindOf(uint16_t Flags) {
  if ((Flags & (kInvalid | kStackFault)) != 0) return "invalid";
  if ((Flags & kZeroDivide) != 0) return "zero divide";
  return "overflow";
}

struct TOutcome {
  std::string Kind;  // empty: none raised
  size_t Row = 0;
  std::string Message;
};

// Columns laid out with their strides; row I of column J is At(J, I).
template <class TValue>
struct TLaidColumns {
  std::vector<std::vector<TValue>> Storage;
  std::vector<const TValue*> Starts;
  std::vector<std::ptrdiff_t> Strides;

  const TValue& At(size_t J, size_t Row) const {
    return Starts[J][static_cast<std::ptrdiff_t>(Row) * Strides[J]];
  }
};

template <class TValue>
TLaidColumns<TValue> LayColumns(const std::vector<std::vector<Extended>>& Values, size_t Count,
                                const std::vector<std::ptrdiff_t>& Strides) {
  TLaidColumns<TValue> Laid;
  Laid.Strides = Strides;
  for (size_t J = 0; J < Values.size(); ++J) {
    const std::ptrdiff_t Stride = Strides[J];
    const size_t Step = static_cast<size_t>(Stride < 0 ? -Stride : Stride);
    const size_t Rows = Stride == 0 ? 1 : Count;
    std::vector<TValue> Column(Stride == 0 ? 1 : (Count - 1) * Step + 1);
    for (size_t Row = 0; Row < Rows; ++Row) {
      const TValue Value = static_cast<TValue>(static_cast<long double>(Values[J][Row]));
      if constexpr (sizeof(TValue) > sizeof(double)) {
        // The 10 bytes as the input gave them: unnormals and pseudo-denormals too.
        std::memcpy(&Column[Stride < 0 ? Column.size() - 1 - Row * Step : Row * Step], Values[J][Row].Bytes, 10);
      } else {
        Column[Stride < 0 ? Column.size() - 1 - Row * Step : Row * Step] = Value;
      }
    }
    Laid.Storage.push_back(std::move(Column));
    Laid.Starts.push_back(Stride < 0 ? &Laid.Storage.back().back() : Laid.Storage.back().data());
  }
  return Laid;
}

template <class TValue>
TOutcome RunColumns(const TQuorix& Q, const TLaidColumns<TValue>& Laid, size_t Count, TValue* Results,
                    const TBulkOptions& Options) {
  TOutcome Outcome;
  try {
    Q.CalcColumns(Laid.Starts, Laid.Strides, Count, Results, Options);
  } catch (const EMathError& Fault) {
    Outcome.Kind = dynamic_cast<const EInvalidOp*>(&Fault) != nullptr    ? "invalid"
                   : dynamic_cast<const EZeroDivide*>(&Fault) != nullptr ? "zero divide"
                   : dynamic_cast<const EOverflow*>(&Fault) != nullptr   ? "overflow"
                                                                          : "other";
    Outcome.Row = Fault.Row;
    Outcome.Message = Fault.Message();
  }
  return Outcome;
}

// One row through the per-row entry of its engine: the result, and the
// flags it raised (exceptions masked by the control word).
struct TRowRun {
  long double Value;
  uint16_t Flags;
};

TRowRun RowThroughEntry(const TQuorix& Q, const TLaidColumns<double>& Laid, size_t Row, bool Vector) {
  const size_t Parameters = Laid.Starts.size();
  if (Vector) {
    std::vector<const double*> One(Parameters);
    for (size_t J = 0; J < Parameters; ++J) One[J] = &Laid.At(J, Row);
    double Result = 0;
    const TBulkOptions Options{.Threads = 1, .Checked = true, .Precision = TBulkPrecision::Double};
    try {
      Q.CalcColumns(One, 1, &Result, Options);
      return {Result, 0};
    } catch (const EInvalidOp&) {
      return {Result, kInvalid};
    } catch (const EZeroDivide&) {
      return {Result, kZeroDivide};
    } catch (const EOverflow&) {
      return {Result, kOverflow};
    }
  }
  std::vector<double> Values(Parameters + 1);
  for (size_t J = 0; J < Parameters; ++J) Values[J] = Laid.At(J, Row);
  ClearStatus();
  long double Value = 0;
  try {
    Value = Q.CalcDouble(Values.data(), static_cast<int32_t>(Parameters) - 1);
  } catch (const ETranslationError&) {
    // No double entry: the image reads its values itself; CalcColumns runs
    // Calc of the doubles widened (exactly) instead.
    // The widening counts too (a signalling NaN raises invalid), as it does there.
    ClearStatus();
    std::vector<Extended> Widened(Values.begin(), Values.end());
    Value = Q.Calc(Widened.data(), static_cast<int32_t>(Parameters) - 1);
  }
  // The conversion to double is part of the row: a result the double cannot
  // hold overflows there, whatever the rounding.
  double Rounded = 0;
  asm volatile("fldt %1\n\tfstpl %0" : "=m"(Rounded) : "m"(Value) : "memory");
  const auto Flags = static_cast<uint16_t>(Status() & kCounted);
  ClearStatus();
  return {Rounded, Flags};
}

TRowRun RowThroughEntry(const TQuorix& Q, const TLaidColumns<long double>& Laid, size_t Row, bool /*Vector*/) {
  const size_t Parameters = Laid.Starts.size();
  std::vector<Extended> Values(Parameters + 1);
  for (size_t J = 0; J < Parameters; ++J) std::memcpy(Values[J].Bytes, &Laid.At(J, Row), 10);
  ClearStatus();
  const long double Value = Q.Calc(Values.data(), static_cast<int32_t>(Parameters) - 1);
  const auto Flags = static_cast<uint16_t>(Status() & kCounted);
  ClearStatus();
  return {Value, Flags};
}

// The call, for a report.
template <class TValue>
std::string Described(const TLaidColumns<TValue>& Laid, size_t Count, const TBulkOptions& Options,
                      uint16_t Control) {
  std::string Text = "; " + std::to_string(Count) + (sizeof(TValue) > sizeof(double) ? " long double" : " double") +
                     " rows, threads " + std::to_string(Options.Threads) +
                     (Options.Precision == TBulkPrecision::Double ? ", Double" : ", Extended") + ", control word " +
                     std::to_string(Control) + ", strides";
  for (const std::ptrdiff_t Stride : Laid.Strides) Text += " " + std::to_string(Stride);
  for (size_t Row = 0; Row < Count && Row < 4; ++Row) {
    Text += "\nrow " + std::to_string(Row) + ":";
    for (size_t J = 0; J < Laid.Starts.size(); ++J) {
      char Value[48];
      std::snprintf(Value, sizeof Value, " %.17Lg", static_cast<long double>(Laid.At(J, Row)));
      Text += Value;
    }
  }
  return Text;
}

template <class TValue>
void CheckColumns(const TQuorix& Q, const TLaidColumns<TValue>& Laid, size_t Count, const TBulkOptions& Options,
                  uint16_t Control) {
  const bool Vector = Options.Precision == TBulkPrecision::Double && sizeof(TValue) == sizeof(double) &&
                      Q.Engine(TBulkPrecision::Double) != TBulkEngine::X87;
  std::vector<TValue> Unchecked(Count), Checked(Count);
  TBulkOptions Plain = Options;
  Plain.Checked = false;
  SetControlWord(Control);
  const TOutcome None = RunColumns(Q, Laid, Count, Unchecked.data(), Plain);
  FUZZ_REQUIRE(ControlWord() == Control, Q, "CalcColumns changed the control word");
  FUZZ_REQUIRE(None.Kind.empty(), Q, "an unchecked run raised " + None.Message);
  TBulkOptions Strict = Options;
  Strict.Checked = true;
  const TOutcome Raised = RunColumns(Q, Laid, Count, Checked.data(), Strict);
  FUZZ_REQUIRE(ControlWord() == Control, Q, "a checked CalcColumns changed the control word");

  TOutcome Expected;
  for (size_t Row = 0; Row < Count; ++Row) {
    FUZZ_REQUIRE(SameBits(Checked[Row], Unchecked[Row]), Q,
                 "row " + std::to_string(Row) + ": the checked run's result differs from the unchecked run's");
    const TRowRun One = RowThroughEntry(Q, Laid, Row, Vector);
    FUZZ_REQUIRE(SameBits(Unchecked[Row], static_cast<TValue>(One.Value)), Q,
                 "row " + std::to_string(Row) + ": CalcColumns differs from the per-row entry" +
                     Described(Laid, Count, Options, Control));
    if (Expected.Kind.empty() && One.Flags != 0) {
      Expected.Kind = KindOf(One.Flags);
      Expected.Row = Row;
    }
  }
  SetControlWord(Control);
  FUZZ_REQUIRE(Raised.Kind == Expected.Kind, Q,
               "checked run raised \"" + Raised.Message + "\", the rows alone \"" + Expected.Kind + "\" (row " +
                   std::to_string(Expected.Row) + ")" + Described(Laid, Count, Options, Control));
  if (!Expected.Kind.empty()) {
    FUZZ_REQUIRE(Raised.Row == Expected.Row, Q,
                 "checked run named row " + std::to_string(Raised.Row) + ", the first row that faults alone is " +
                     std::to_string(Expected.Row) + Described(Laid, Count, Options, Control));
    FUZZ_REQUIRE(Raised.Message.ends_with(" in row " + std::to_string(Expected.Row)), Q,
                 "message " + Raised.Message);
  }
}

// An input without a call of its own (the formula fuzzer's seeds have no
// tail) gets one from the formula's bytes, so that replaying the seeds runs
// every engine, count and stride too.
std::string CallBytes(const TFormulaInput& Input) {
  if (Input.Tail.size() >= 4) return Input.Tail;
  std::string Tail = Input.Tail;
  uint64_t Hash = 1469598103934665603ULL;  // FNV-1a over the formula
  for (const char Ch : Input.Formula) Hash = (Hash ^ static_cast<uint8_t>(Ch)) * 1099511628211ULL;
  while (Tail.size() < 4 + 16) {
    Tail += static_cast<char>(Hash >> 56);
    Hash = Hash * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  if (Input.Tail.empty()) Tail[0] = static_cast<char>(Tail[0] & (kStandardSet | kExternalFunctions));
  return Tail;
}

void RunOne(const TFormulaInput& Input) {
  const std::string Tail = CallBytes(Input);
  const auto TailByte = [&](size_t I) -> uint8_t { return I < Tail.size() ? static_cast<uint8_t>(Tail[I]) : 0; };
  const uint8_t Options = TailByte(0);
  const uint8_t Rounding = TailByte(1);
  const uint8_t Call = TailByte(2);
  constexpr uint16_t kPrecisionControl[] = {3, 0, 2, 3};
  const auto Control =
      static_cast<uint16_t>(0x007F | ((Rounding & 3) << 10) | (kPrecisionControl[(Rounding >> 2) & 3] << 8));

  TQuorix Q(nullptr);
  if ((Options & kStandardSet) != 0) Q.AddStandardFunctions();
  if ((Options & kExternalFunctions) != 0) {
    Q.AddFunction("ext", -1, "Sum of the arguments", SumOfArguments);
    Q.AddFunction("FIRST", 1, 0, 1, "The first value", sizeof kFirstValue, 0, kFirstValue, 0, 0, 0, 0, 0);
  }
  for (const std::string& Name : Input.Parameters) Q.Parameters().Add(Name);
  Q.SetFormula(Input.Formula);
  TQuorixError Error;
  try {
    Q.Compile(Error);
  } catch (const EParametersError&) {
    return;
  }
  if (Error.Code != 0) return;
  if ((Options & kExternalFunctions) != 0 && Q.ParamsInESI && Q.Formula().find("FIRST(") != std::string::npos) return;
  // fact and bico count up to 1754 times a row: a long column of them is slow, not wrong.
  const bool CountedLoop = fuzz_checks::HasCountedLoop(Q);
  const size_t Parameters = static_cast<size_t>(Q.Parameters().Count());
  size_t Count = kCountBases[(Call >> 4) & 7] + TailByte(3) % 16;
  if (CountedLoop || Parameters > 8) Count = std::min<size_t>(Count, 300);

  std::vector<std::ptrdiff_t> Strides(Parameters);
  for (size_t J = 0; J < Parameters; ++J) Strides[J] = kStrides[TailByte(4 + J) & 3];
  TValueSource Source(Tail.size() > 4 + Parameters ? std::string_view(Tail).substr(4 + Parameters)
                                                    : std::string_view());
  std::vector<std::vector<Extended>> Values(Parameters, std::vector<Extended>(Count));
  for (size_t Row = 0; Row < Count; ++Row) {
    for (size_t J = 0; J < Parameters; ++J) Values[J][Row] = Source.Next();
  }
  constexpr unsigned kThreads[] = {1, 2, 3, 0};
  const TBulkOptions Bulk{.Threads = kThreads[Call & 3],
                          .Precision = (Call & 4) != 0 ? TBulkPrecision::Double : TBulkPrecision::Extended};
  const uint16_t Saved = ControlWord();
  if ((Call & 8) != 0) {
    CheckColumns(Q, LayColumns<long double>(Values, Count, Strides), Count, Bulk, Control);
  } else {
    CheckColumns(Q, LayColumns<double>(Values, Count, Strides), Count, Bulk, Control);
  }
  ClearStatus();
  SetControlWord(Saved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const bool Quiet = [] {
    SetMessageHandler([](const std::string&, TMsgDlgType, TMsgDlgButtons) { return mrOk; });
    return true;
  }();
  (void)Quiet;
  try {
    RunOne(Parse(Data, Size));
  } catch (const std::exception& Fault) {
    std::fprintf(stderr, "\n*** unexpected exception: %s\n", Fault.what());
    std::abort();
  }
  return 0;
}
