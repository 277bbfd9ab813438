// Fuzz target: the vector engine itself, a TVectorProgram compiled from a
// tree the bytes describe (any operation, arguments from a postfix program,
// a chain of up to 50000 levels on top, now and then a node made malformed),
// under an x87 control word and an MXCSR from the bytes. The program must
// either be refused with std::invalid_argument or compile and run without a
// crash or a trap, leave both control words as it found them, give each row
// the result it gives that row alone, and give the same results with exact
// flags as without.
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "native/vector/vector_engine.h"

using namespace quorix;

namespace {

// The bytes in turn; zeros once they run out.
class TBytes {
 public:
  TBytes(const uint8_t* Data, size_t Size) : At(Data), End(Data + Size) {}
  uint8_t Next() { return At < End ? *At++ : 0; }
  uint16_t Next16() { return static_cast<uint16_t>(Next() | Next() << 8); }
  double NextDouble() {
    uint64_t Bits = 0;
    for (int i = 0; i < 8; ++i) Bits |= static_cast<uint64_t>(Next()) << (8 * i);
    return std::bit_cast<double>(Bits);
  }
  bool Empty() const { return At >= End; }

 private:
  const uint8_t* At;
  const uint8_t* End;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
// Values where faults live, and the edges of SLEEF's argument reductions.
const double kEdgeValues[] = {0.0,   -0.0,  1.0,    -1.0,    0.5,     2.0,    -2.0,   3.0,    15.0,
                              1e14,  1e15,  1e300,  -1e300,  1e-300,  kInf,   -kInf,  std::numeric_limits<double>::quiet_NaN(),
                              4.9406564584124654e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                              1.5707963267948966, 710.0, -745.5, 0.9999999999999999, 1e22};

double Value(TBytes& Bytes) {
  const uint8_t Pick = Bytes.Next();
  if (Pick < 200) return kEdgeValues[Pick % std::size(kEdgeValues)];
  if (Pick < 240) return static_cast<double>(static_cast<int8_t>(Bytes.Next())) / 8;
  return Bytes.NextDouble();
}

// The operations as the bytes name them, and a few values past the last
// one (operations added later, or none: a malformed tree).
constexpr int kOpCount = static_cast<int>(TVectorOp::HalfPower) + 4;

constexpr int32_t kColumns = 3;
constexpr uint32_t kMxcsrFlags = 0x3F;
constexpr size_t kMaxChain = 50000;
constexpr size_t kMaxNodes = 3000;  // of the postfix program

// A postfix program over a stack of node indexes: a leaf pushes, an
// operation takes its arguments from the top (a leaf stands in when the
// stack runs short). The top is the root.
TVectorTree TreeOf(TBytes& Bytes) {
  TVectorTree Tree;
  Tree.ColumnCount = kColumns;
  const auto Append = [&](TVectorNode Node) {
    Tree.Nodes.push_back(std::move(Node));
    return static_cast<int32_t>(Tree.Nodes.size() - 1);
  };
  const auto Leaf = [&](uint8_t Pick) {
    if (Pick % 2 == 0) return Append({.Op = TVectorOp::Parameter, .Index = Pick / 2 % kColumns, .Args = {}});
    return Append({.Op = TVectorOp::Constant, .Value = Value(Bytes), .Args = {}});
  };
  std::vector<int32_t> Stack;
  const size_t Steps = Bytes.Next16() % kMaxNodes;
  for (size_t i = 0; i < Steps && !Bytes.Empty(); ++i) {
    const uint8_t Pick = Bytes.Next();
    const auto Op = static_cast<TVectorOp>(Pick % kOpCount);
    int Args = ArgCount(Op);
    if (Pick < 64 || Args == 0) {
      Stack.push_back(Leaf(Pick));
      continue;
    }
    if (Args < 0) Args = 1 + Bytes.Next() % 6;
    TVectorNode Node{.Op = Op, .Args = {}};
    for (int a = 0; a < Args; ++a) {
      if (Stack.empty()) Stack.push_back(Leaf(Bytes.Next()));
      Node.Args.insert(Node.Args.begin(), Stack.back());
      Stack.pop_back();
    }
    Stack.push_back(Append(std::move(Node)));
  }
  int32_t Top = Stack.empty() ? Leaf(Bytes.Next()) : Stack.back();
  // A chain on top, for one input in four: one- and two-argument
  // operations on what is below, the other argument a leaf, their kinds
  // repeating a pattern from the bytes.
  const size_t Length = Bytes.Next16() % (kMaxChain + 1);
  const size_t Chain = Bytes.Next() % 4 == 0 ? Length : 0;
  uint8_t Pattern[8];
  for (uint8_t& P : Pattern) P = Bytes.Next();
  for (size_t i = 0; i < Chain; ++i) {
    const uint8_t Pick = Pattern[i % 8];
    const auto Op = static_cast<TVectorOp>(Pick % kOpCount);
    const int Args = IsList(Op) ? 1 : ArgCount(Op);
    if (Args == 1) {
      Top = Append({.Op = Op, .Args = {Top}});
    } else if (Args == 2) {
      const int32_t Other = Leaf(Pick);
      Top = Append({.Op = Op, .Args = {Top, Other}});
    } else {
      Top = Append({.Op = TVectorOp::Negate, .Args = {Top}});
    }
  }
  Tree.Root = Top;
  // Now and then a malformed node: an argument out of range or pointing up
  // the tree (a cycle), a parameter past the columns, a wrong count.
  const uint8_t Break = Bytes.Next();
  if (Break >= 240 && !Tree.Nodes.empty()) {
    TVectorNode& Node = Tree.Nodes[Bytes.Next16() % Tree.Nodes.size()];
    switch (Break % 4) {
      case 0:
        Node.Args.push_back(static_cast<int32_t>(Bytes.Next16()) - 100);
        break;
      case 1:
        Node.Args.push_back(Tree.Root);
        break;
      case 2:
        Node.Op = TVectorOp::Parameter;
        Node.Index = kColumns + Bytes.Next() % 3;
        break;
      default:
        Node.Args.clear();
        break;
    }
  }
  return Tree;
}

uint16_t ControlWord() {
  uint16_t Word = 0;
  asm volatile("fnstcw %0" : "=m"(Word));
  return Word;
}
void SetControlWord(uint16_t Word) { asm volatile("fnclex\n\tfldcw %0" : : "m"(Word) : "memory"); }

bool Same(double A, double B) {
  if (std::isnan(A) || std::isnan(B)) return std::isnan(A) && std::isnan(B);
  return std::bit_cast<uint64_t>(A) == std::bit_cast<uint64_t>(B);
}

[[noreturn]] void Broken(const char* What, size_t Row, double Got, double Expected) {
  std::fprintf(stderr, "vector program: %s (row %zu: %.17g, expected %.17g)\n", What, Row, Got, Expected);
  std::abort();
}

void Require(bool Holds, const char* What) {
  if (!Holds) Broken(What, 0, 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (ProcessorVectorIsa() == TVectorIsa::None) return 0;
  TBytes Bytes(Data, Size);
  const uint8_t Options = Bytes.Next();
  // Any x87 control word; an MXCSR with its reserved bits clear (setting
  // one faults), exceptions unmasked and flush-to-zero as the bytes say.
  const uint16_t Control = Bytes.Next16();
  constexpr uint32_t kMxcsrDefined = 0xFFFF;
  const uint32_t Mxcsr = Bytes.Next16() & kMxcsrDefined;
  const TVectorIsa Isa =
      (Options & 1) != 0 && ProcessorVectorIsa() == TVectorIsa::Avx512 ? TVectorIsa::Avx512 : TVectorIsa::Avx2;
  const size_t Rows = 1 + Options / 2 % 37;
  const TVectorTree Tree = TreeOf(Bytes);
  std::vector<double> Columns[kColumns];
  const double* Pointers[kColumns];
  for (int32_t c = 0; c < kColumns; ++c) {
    for (size_t i = 0; i < Rows; ++i) Columns[c].push_back(Value(Bytes));
    Pointers[c] = Columns[c].data();
  }

  // The programs compile and run under the fuzzed words; the checks run
  // under the caller's (a comparison with a signalling NaN raises invalid).
  const uint32_t CallerMxcsr = _mm_getcsr();
  const uint16_t CallerControl = ControlWord();
  const auto Fuzzed = [&] {
    _mm_setcsr(Mxcsr & ~kMxcsrFlags);
    SetControlWord(Control);
  };
  const auto Caller = [&] {
    SetControlWord(CallerControl);
    _mm_setcsr(CallerMxcsr);
  };
  Fuzzed();
  // As the registers hold them (the x87 word's reserved bits read fixed).
  const uint16_t RunControl = ControlWord();
  const uint32_t RunMxcsr = _mm_getcsr();
  const auto Unchanged = [&] { return ControlWord() == RunControl && _mm_getcsr() == RunMxcsr; };
  std::vector<double> Plain(Rows), Exact(Rows), Alone(Rows);
  try {
    const TVectorProgram PlainProgram(Tree, Isa);
    const TVectorProgram ExactProgram(Tree, Isa, /*ExactFlags=*/true);
    const bool CompileKept = Unchanged();
    const uint32_t Flags = PlainProgram.Run(Pointers, Rows, Plain.data()) | ExactProgram.Run(Pointers, Rows, Exact.data());
    for (size_t i = 0; i < Rows; ++i) {
      const double* Row[kColumns];
      for (int32_t c = 0; c < kColumns; ++c) Row[c] = Pointers[c] + i;
      PlainProgram.Run(Row, 1, &Alone[i]);
    }
    uint32_t Faults = 0;
    const size_t First = ExactProgram.FirstFaultingRow(Pointers, Rows, kMxcsrFlags, Faults);
    const bool RunsKept = Unchanged();
    // The row entries: the row's value and faults; they may add flags to a
    // caller already in the run's mode, nothing else.
    constexpr uint32_t kFaultFlags = kVectorInvalid | kVectorZeroDivide | kVectorOverflow;
    std::vector<double> RowValue(Rows), RowChecked(Rows);
    std::vector<uint32_t> RowFaults(Rows), AloneFaults(Rows);
    for (size_t i = 0; i < Rows; ++i) {
      double Values[kColumns];
      const double* Row[kColumns];
      for (int32_t c = 0; c < kColumns; ++c) {
        Values[c] = Columns[c][i];
        Row[c] = Pointers[c] + i;
      }
      double Ignored = 0;
      AloneFaults[i] = ExactProgram.Run(Row, 1, &Ignored) & kFaultFlags;
      RowValue[i] = PlainProgram.RunRow(Values);
      RowFaults[i] = ExactProgram.RunRowChecked(Values, RowChecked[i]);
    }
    const bool RowsKept = (ControlWord() == RunControl) && (_mm_getcsr() & ~kMxcsrFlags) == (RunMxcsr & ~kMxcsrFlags);
    Caller();
    Require(RowsKept, "a row entry changed the control words");
    for (size_t i = 0; i < Rows; ++i) {
      if (!Same(RowValue[i], Alone[i])) Broken("the row entry differs from the row", i, RowValue[i], Alone[i]);
      if (!Same(RowChecked[i], Alone[i])) Broken("the checked row entry differs", i, RowChecked[i], Alone[i]);
      if (RowFaults[i] != AloneFaults[i]) Broken("the row entry's faults differ", i, RowFaults[i], AloneFaults[i]);
    }
    Require(CompileKept, "compiling changed the control words");
    Require(RunsKept, "a run changed the control words");
    Require(Flags <= kMxcsrFlags, "a run reported bits that are no flags");
    for (size_t i = 0; i < Rows; ++i) {
      if (!Same(Plain[i], Exact[i])) Broken("exact flags changed a result", i, Exact[i], Plain[i]);
      if (!Same(Plain[i], Alone[i])) Broken("a row's result depends on its neighbours", i, Plain[i], Alone[i]);
    }
    Require(First <= Rows && (First == Rows) == (Faults == 0), "the first faulting row is out of bounds");
  } catch (const std::invalid_argument&) {
    // A malformed or too deep tree, refused.
    Caller();
  }
  return 0;
}
