// The vector engine: a formula's tree compiled into code that computes four
// (AVX2) or eight (AVX-512) rows of double per instruction, for bulk
// evaluation in double precision.
//
// The component describes its tree in a TVectorTree (it never hands over its
// own nodes), and gets back a TVectorProgram that runs over columns:
//
//   TVectorProgram Program(Tree, ProcessorVectorIsa());
//   Program.Run(Columns, Count, Results);
//
// Arithmetic is IEEE double in the tree's own order, without fused
// multiply-add, so it is reproducible bit for bit by any double evaluator
// that keeps that order. The transcendental functions are SLEEF's 1-ULP
// vector functions, but for cotan and log(x, base), the engine's own
// (native/vector/vector_kernels.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "native/extended.h"
#include "native/vector/vector_ops.h"

#pragma GCC visibility push(default)  // the component calls it across the shared library's edge

namespace quorix {

// x^n for a whole constant n, |n| <= kMaxWholePower. x^0 is 1 (NaN too, as
// pow), x^1 is x, x^2 is x*x and x^-1 is 1/x, bit for bit. The other n are
// products in double-double, rounded once (within 1 ULP): each factor split
// into hi, its upper 26 significant bits (the others masked off), and lo = x -
// hi, then Dekker's product (p = a*b, e = ((ah*bh - p) + ah*bl + al*bh) +
// al*bl, its error to 2^-104 of p; a square's middle term is ah*al doubled),
// never a fused multiply-add. By squaring: the square S = x, then for each bit
// of |n| from the lowest, P = S for the first set bit and P = P*S for the
// others, S = S*S between bits, where a product of (H1, L1) and (H2, L2) is (p,
// e + (H1*L2 + L1*H2)) and a square (p, e + (H*L doubled)), the terms of a low
// part known to be 0 left out. A positive n gives H + L; a negative one 1/(H +
// L) as q + q*r, q = 1/H, r = ((1 - p) - e) - q*L with (p, e) Dekker's q*H.
// That holds for |x| in [2^-k, 2^k], k = floor(kPowerReach / |n|): every value
// on the way stays normal and finite. Elsewhere: for x = +-0, +-inf or NaN the
// plain products by squaring (and their reciprocal for n < 0), which are pow's
// values there; for the other x pow itself.
constexpr int32_t kMaxWholePower = 16;
constexpr int32_t kPowerReach = 900;

// x^(k/2) for an odd constant k, |k| <= kMaxHalfPowerTwice. x^0.5 is
// sqrt(x), with pow's +inf at -inf and +0 at -0. The other k, within 1 ULP:
// s = sqrt(x) split as above, r = ((x - sh*sh) - sh*sl doubled) - sl*sl
// (x - s*s, so that sqrt(x) = s + r/(2s) nearly exactly); for |k| = 2m + 1
// >= 3, (H, L) = x^m as above, G = x^(m-1) in plain products by squaring
// (1 for m = 1), (P, E) Dekker's H*s and the value P + Lo, Lo = E +
// (((G*s)*r)*0.5 + L*s), the L term left out for m = 1; a positive k gives
// P + Lo, a negative one the reciprocal of (P, Lo) as for whole powers,
// and k = -1 that of (s, r/(2s)), q times the low part taken as
// ((q*q)*r)*0.5. That holds for x in [2^-j, 2^j], j = floor(2 kPowerReach
// / |k|) but at most kPowerReach. Elsewhere: for x = +-0, +-inf or NaN,
// x^m*sqrt(x) + 0 with -inf taken as +inf (and its reciprocal for k < 0),
// pow's values there; for the other x (the negative ones too) pow itself.
constexpr int32_t kMaxHalfPowerTwice = 33;

struct TVectorNode {
  TVectorOp Op = TVectorOp::Constant;
  int32_t Index = 0;          // Parameter: the column
  double Value = 0;           // Constant
  std::vector<int32_t> Args;  // indexes into TVectorTree::Nodes
};

// A tree as the vector engine sees it; the nodes may be in any order.
// A user's routine as the component calls it: the arguments in formula
// order, High the index of the last (-1 for none), the result in 80 bits.
using TVectorRoutine = long double (*)(const Extended* Args, int32_t High);

struct TVectorTree {
  std::vector<TVectorNode> Nodes;
  int32_t Root = -1;
  int32_t ColumnCount = 0;  // parameters read; Index < ColumnCount
  std::vector<TVectorRoutine> Routines;  // what the Routine nodes call
};

// A Routine node's value in each of Width lanes: Values holds Count vectors
// of Width doubles (argument a of lane i at a * Width + i); each lane's
// arguments go to the routine as 80-bit values and its result, rounded to
// double, to Out[i]. The routine runs under an x87 control word of its own
// (every exception masked, 64 bits, to nearest); the caller's x87 state
// comes back after each call, and the flags the routines leave in MXCSR are
// dropped: a lane raises invalid for a NaN of arguments that are not NaN,
// overflow for an infinity of finite ones.
void RoutineLanes(TVectorRoutine Routine, const double* Values, int32_t Count, int32_t Width, double* Out);

// The deepest tree the engine compiles, in levels from the root to the
// farthest leaf (a leaf alone is one). The emitter recurses once a level,
// a deep tree on a thread of its own whose stack grows with the depth:
// the limit keeps that stack at a few dozen megabytes of address space.
// The component describes no deeper tree: such a formula runs on the x87
// loop.
constexpr int32_t kVectorMaxDepth = 2000;

// The tree's depth in levels, found without recursion (any depth, any node
// order, nodes shared by several parents counted once). Raises
// std::invalid_argument for a node that is its own argument, directly or
// further down, and for the errors the constructor names besides depth.
int32_t VectorTreeDepth(const TVectorTree& Tree);

// Runs Work, which recurses once for each of Depth levels of a tree (the
// emitter, the component's describer), on a stack that takes that depth:
// the caller's for a shallow tree, a thread's of its own otherwise. What
// Work throws comes back to the caller.
void WithStackForDepth(int32_t Depth, const std::function<void()>& Work);

// Instruction sets, in rising order.
enum class TVectorIsa : uint8_t { None, Avx2, Avx512 };

// The best set this processor and its operating system offer: Avx512 needs
// AVX-512F and DQ, Avx2 needs AVX2 and FMA (SLEEF's AVX2 functions use it).
TVectorIsa ProcessorVectorIsa();

const char* VectorIsaName(TVectorIsa Isa);

// The MXCSR exception flags a run reports (the same bits as the register).
constexpr uint32_t kVectorInvalid = 0x01;
constexpr uint32_t kVectorZeroDivide = 0x04;
constexpr uint32_t kVectorOverflow = 0x08;

// Where SLEEF's functions leave their 1-ULP bound, the engine computes the
// lanes itself (native/vector/vector_lanes.cpp says where and how): sin, cos, tan
// and cotan from kVectorTrigExactFrom on through an exact reduction, tan and
// cotan below kVectorTanIsItsArgument as x and 1/x, exp, sinh and cosh from
// kVectorExpRangeEnd to their true overflow, arcsinh and arccosh from
// kVectorAreaLarge, and pow where it gave 0, a denormal or an infinity for
// finite x and y. True, with the lane's value in Result, for such a lane;
// Sleef is the lane's result before (cotan: the engine's own kernel's).
constexpr double kVectorTrigExactFrom = 0x1p30;
constexpr double kVectorTanIsItsArgument = 0x1p-27;
constexpr double kVectorExpRangeEnd = 709.0;
constexpr double kVectorAreaLarge = 0x1p511;
bool CorrectedLane(TVectorOp Op, double X, double Y, double Sleef, double& Result);

// bico of whole (or infinite, NaN) N and K by the 80-bit kernel, rounded to
// double: what the vector engine's bico gives a lane.
double BinomialOfDoubles(double N, double K);

class TVectorProgram {
 public:
  // Compiles the tree for Isa. Raises std::invalid_argument for an Isa this
  // processor lacks (or None), for a malformed tree (an index out of
  // range, an argument count the operation does not take, a cycle, an
  // operation past the last) and for
  // a tree deeper than kVectorMaxDepth. ExactFlags: the
  // flags a run reports are those of each operation as IEEE defines them
  // (for checked runs); otherwise the functions may raise flags of their
  // own and miss some (SLEEF's), and the code is faster. An If computes
  // only the arm its rows choose when they all choose the same one; when
  // the rows of a vector differ it computes both, and the arm a row did not
  // choose may raise flags for it: FirstFaultingRow, which runs each row
  // alone, then finds no faulting row in such a block.
  TVectorProgram(const TVectorTree& Tree, TVectorIsa Isa, bool ExactFlags = false);
  ~TVectorProgram();
  TVectorProgram(const TVectorProgram&) = delete;
  TVectorProgram& operator=(const TVectorProgram&) = delete;

  TVectorIsa Isa() const;
  size_t Width() const;     // rows per instruction: 4 or 8
  size_t CodeSize() const;  // bytes of machine code

  // Results[i] for row i of Columns (one array per column, Count values
  // each; a column whose Broadcast entry is true holds one value, read at
  // [0], for every row: Broadcast null means none is), for i in [0, Count). Runs with round to nearest, every exception
  // masked and denormals kept; the caller's MXCSR is restored afterwards.
  // Returns the exception flags the run raised (kVector...): exact for a
  // program compiled with ExactFlags. Safe to call on many threads at once.
  uint32_t Run(const double* const* Columns, size_t Count, double* Results,
               const bool* Broadcast = nullptr) const;

  // The one row Values (a value for each column) alone, through an entry
  // of its own that computes the row in every lane, as Run computes a row:
  // the result (and the flags) are the row's in any run. Allocates nothing.
  // Runs in Run's MXCSR mode and leaves the caller's MXCSR as it was, but
  // for flags the row may add when the caller is in that mode already:
  // RunRow any, RunRowChecked (which returns the faults the row raised:
  // invalid, zero-divide, overflow; exact with ExactFlags) precision,
  // denormal and underflow only.
  double RunRow(const double* Values) const;
  uint32_t RunRowChecked(const double* Values, double& Result) const;

  // The first row among [0, Count) whose evaluation alone raises one of the
  // flags in Mask, or Count when none does; its flags go to Flags. Runs the
  // rows one at a time: for the block a checked run found faulting.
  size_t FirstFaultingRow(const double* const* Columns, size_t Count, uint32_t Mask,
                          uint32_t& Flags, const bool* Broadcast = nullptr) const;

 private:
  struct TCode;
  std::unique_ptr<TCode> Code;
};

}  // namespace quorix

#pragma GCC visibility pop
