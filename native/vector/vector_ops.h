// The operations of the vector engine, alone: a plain header with no other
// dependency, so that the component's function catalogue can name the op of
// each function without the engine's own header.
#pragma once

#include <cstdint>

namespace quorix {

// What a node computes. Args of a node are in the order they stand in the
// formula: Log is (x, base), Power is (base, exponent).
enum class TVectorOp : uint8_t {
  Parameter,  // column Index
  Constant,   // Value
  Add,
  Subtract,
  Multiply,
  Divide,
  Negate,
  Sqr,
  Sqrt,
  Abs,
  Sign,  // -1, 0 or 1; 0 for NaN
  Step,  // 0 when x < 0 or NaN, else 1
  Rect,  // 1 when |x| <= 0.5, else 0 (also for NaN)
  Min,   // a later argument replaces the running value unless it is greater
  Max,   // a later argument replaces the running value only if it is greater
  Mean,
  TVar,  // sum of squares minus the squared sum over n
  Variance,
  StdDev,
  PopnVariance,
  PopnStdDev,
  Sin,
  Cos,
  Tan,
  Cotan,
  Arcsin,
  Arccos,
  Arctan,
  Sinh,
  Cosh,
  Tanh,
  Arcsinh,
  Arccosh,
  Arctanh,
  Exp,
  Ln,
  Log10,
  Log2,
  Log,  // ln(x) / ln(base), rounded once (native/vector/vector_kernels.h)
  Power,
  // The standard set.
  Floor,
  Ceil,
  Trunc,
  Round,  // halves away from zero
  Frac,   // x - trunc(x): +0 for whole x, NaN for infinite x
  Mod,    // (x, y): the exact remainder with the sign of x, as C's fmod
  Atan2,  // (y, x): the angle of the point (x, y)
  Hypot,  // NaN when either argument is NaN, even beside an infinity
  Cbrt,
  Clamp,  // (x, lo, hi): lo where lo > x, then hi where that is above hi
  Sum,    // one or more arguments, added left to right from the first
  And,    // 1 or 0; nonzero (NaN too) is true
  Or,
  Not,
  If,            // (c, a, b): a where c is nonzero, b where it is zero, c where it is NaN
  Less,          // the comparisons: 1 or 0, quiet, false with a NaN
  LessEqual,
  Greater,
  GreaterEqual,
  Equal,
  NotEqual,      // true with a NaN
  // What the engine makes of Power with a constant exponent (a tree may hold
  // them too).
  // fact and bico: whole numbers rounded to nearest. fact: n! of n = |x|
  // from the table of correctly rounded values (native/math/fact_table.h), +inf
  // from 171 on, NaN for NaN; bico (N, K): the 80-bit kernel's C(N, K)
  // (native/math/binomial_kernel.h) rounded to double. NaN arguments raise
  // invalid, fact of a huge or infinite x overflow, as the x87 code does.
  Fact,
  Bico,
  Routine,  // the user's C++ routine Routines[Index] of any number of arguments, lane by lane
  WholePower,  // Args[0]^Index, |Index| <= kMaxWholePower (vector_engine.h)
  HalfPower,   // Args[0]^(Index/2) for an odd Index, |Index| <= kMaxHalfPowerTwice (vector_engine.h)
};

// The statistics: over one or more arguments, as the 80-bit kernels compute them.
constexpr bool IsStatistics(TVectorOp Op) {
  switch (Op) {
    case TVectorOp::Min:
    case TVectorOp::Max:
    case TVectorOp::Mean:
    case TVectorOp::TVar:
    case TVectorOp::Variance:
    case TVectorOp::StdDev:
    case TVectorOp::PopnVariance:
    case TVectorOp::PopnStdDev:
      return true;
    default:
      return false;
  }
}

// The operations over one or more arguments, each computed in turn.
constexpr bool IsList(TVectorOp Op) {
  return IsStatistics(Op) || Op == TVectorOp::Sum || Op == TVectorOp::And || Op == TVectorOp::Or;
}

// The number of arguments an operation takes; -1 for one or more (a list).
// Routine takes any number: the engine checks it against its routine.
constexpr int ArgCount(TVectorOp Op) {
  switch (Op) {
    case TVectorOp::Parameter:
    case TVectorOp::Constant:
      return 0;
    case TVectorOp::Add:
    case TVectorOp::Subtract:
    case TVectorOp::Multiply:
    case TVectorOp::Divide:
    case TVectorOp::Log:
    case TVectorOp::Power:
    case TVectorOp::Mod:
    case TVectorOp::Atan2:
    case TVectorOp::Hypot:
    case TVectorOp::Bico:
    case TVectorOp::Less:
    case TVectorOp::LessEqual:
    case TVectorOp::Greater:
    case TVectorOp::GreaterEqual:
    case TVectorOp::Equal:
    case TVectorOp::NotEqual:
      return 2;
    case TVectorOp::Clamp:
    case TVectorOp::If:
      return 3;
    default:
      return IsList(Op) ? -1 : 1;
  }
}

}  // namespace quorix
