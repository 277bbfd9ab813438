// The vector engine's own kernels, where SLEEF's functions, combined,
// would round once too often: cotan and log(x, base). Each computes in
// double-double (error-free sums and Dekker's products, no fused
// multiply-add) and rounds once at the end; the four-lane and the
// eight-lane forms run the same operations in the same order, so they give
// the same bits. Through memory, as the engine calls them: Width values of X
// (and of Base), Width results.
#pragma once

#pragma GCC visibility push(default)  // the tests call them across the shared library's edge

namespace quorix {

// cot x for |x| from kVectorTanIsItsArgument up to kVectorTrigExactFrom
// (native/vector/vector_engine.h), NaN for an infinite or NaN x; lanes outside
// that range get values CorrectedLane replaces. x = k pi/4 + r (pi/4 in five
// 22-bit parts and a double: exact for k < 2^31), tan r = r + r^3 Q(r^2) by
// Q's Taylor series to 2^-56, then cot x = (1, 1 - t, -t, -(1 + t)) over
// (t, 1 + t, 1, 1 - t) for k mod 4, divided in double-double; within 0.8
// units (the bound the MPFR test measures is in the README).
void CotangentLanes4(const double* X, const double* Unused, double* Out);
void CotangentLanes8(const double* X, const double* Unused, double* Out);

// log(x, base) = ln x / ln base: each logarithm in double-double (x = m 2^e
// with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh((m - 1) / (m + 1)), e ln 2
// from a 42-bit part and the rest), their quotient in double-double, rounded
// once. Where either logarithm is 0 or not finite (x or base 0, 1, negative,
// infinite or NaN) the quotient of the two, as IEEE division gives it.
void LogarithmLanes4(const double* X, const double* Base, double* Out);
void LogarithmLanes8(const double* X, const double* Base, double* Out);

// The same values, and the MXCSR flags of the lanes as IEEE arithmetic
// raises them for ln x, ln base and their quotient (invalid, zero-divide;
// never overflow), added to the flags the register held before the call;
// nothing else the computation raised stays. For checked runs.
void LogarithmLanesWithFlags4(const double* X, const double* Base, double* Out);
void LogarithmLanesWithFlags8(const double* X, const double* Base, double* Out);

}  // namespace quorix

#pragma GCC visibility pop
