// The rules of differentiation, one per function (several share one); the
// function catalogue's rows point at them. A rule writes the
// derivative in the formula language's own terms, so that it compiles like
// any formula; where a derivative is not defined at a point (|x| and sqrt x
// at 0, ln x at 0) its value is what the rule's formula gives there.
//
// power: x^c for an x-free c is c*x^(c-1)*x'; with an x-dependent exponent
// u^v*(v'*ln(u) + v*u'/u), which needs u > 0 (as u^v does for most v).
// min and max choose the derivative of the first argument that equals the
// result, through the standard set's IF and "=".
#include "quorix/derivatives/derivative_rules.h"

#include "quorix/functions/function_catalogue.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace quorix {

namespace {

// x' * F'(x) for the one argument of Call.
using TOuterDerivative = TTermId (*)(TTerms& T, TTermId X);

template <TOuterDerivative Outer>
TTermId Chain(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return T.Multiply(Outer(T, Call.Args[0]), D[0]);
}

// Rules of the form u'/G(u), which keep the quotient instead of 1/G(u)*u'.
template <TOuterDerivative Denominator>
TTermId Over(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return T.Divide(D[0], Denominator(T, Call.Args[0]));
}

TTermId Square(TTerms& T, TTermId X) { return T.Call("SQR", {X}); }
TTermId Root(TTerms& T, TTermId X) { return T.Call("SQRT", {X}); }
TTermId SinOuter(TTerms& T, TTermId X) { return T.Call("COS", {X}); }
TTermId CosOuter(TTerms& T, TTermId X) { return T.Negate(T.Call("SIN", {X})); }
TTermId TanDenominator(TTerms& T, TTermId X) { return Square(T, T.Call("COS", {X})); }
TTermId ArcsinDenominator(TTerms& T, TTermId X) { return Root(T, T.Subtract(T.Number(1), Square(T, X))); }
TTermId ArctanDenominator(TTerms& T, TTermId X) { return T.Add(T.Number(1), Square(T, X)); }
TTermId SinhOuter(TTerms& T, TTermId X) { return T.Call("COSH", {X}); }
TTermId CoshOuter(TTerms& T, TTermId X) { return T.Call("SINH", {X}); }
TTermId TanhDenominator(TTerms& T, TTermId X) { return Square(T, T.Call("COSH", {X})); }
TTermId ArcsinhDenominator(TTerms& T, TTermId X) { return Root(T, T.Add(Square(T, X), T.Number(1))); }

// sqrt(x-1)*sqrt(x+1) rather than sqrt(x^2-1): no cancellation near x = 1.
TTermId ArccoshDenominator(TTerms& T, TTermId X) {
  return T.Multiply(Root(T, T.Subtract(X, T.Number(1))), Root(T, T.Add(X, T.Number(1))));
}

TTermId ArctanhDenominator(TTerms& T, TTermId X) { return T.Subtract(T.Number(1), Square(T, X)); }
TTermId ExpOuter(TTerms& T, TTermId X) { return T.Call("EXP", {X}); }
TTermId LnDenominator(TTerms&, TTermId X) { return X; }

// ln 2 and ln 10 as numbers: the derivative must not call ln at run time for
// a constant. Both are the long double nearest the value (glibc's logl is
// correctly rounded at these two points; the tests check the derivative's
// value, not these digits).
TTermId Log2Denominator(TTerms& T, TTermId X) { return T.Multiply(X, T.Number(logl(2.0L))); }
TTermId Log10Denominator(TTerms& T, TTermId X) { return T.Multiply(X, T.Number(logl(10.0L))); }
TTermId SqrtDenominator(TTerms& T, TTermId X) { return T.Multiply(T.Number(2), Root(T, X)); }
TTermId CbrtDenominator(TTerms& T, TTermId X) { return T.Multiply(T.Number(3), Square(T, T.Call("CBRT", {X}))); }
TTermId AbsOuter(TTerms& T, TTermId X) { return T.Call("SIGN", {X}); }

TTermId PowerRule(TTerms& T, TTermId Base, TTermId Exponent, TTermId DBase, TTermId DExponent) {
  if (T.IsZero(DExponent)) {
    const TTerm& E = T[Exponent];
    if (E.Kind == TTermKind::Number && E.Value == 2) return T.Multiply(T.Multiply(T.Number(2), Base), DBase);
    TTermId Reduced = T.Subtract(Exponent, T.Number(1));
    return T.Multiply(T.Multiply(Exponent, T.Power(Base, Reduced)), DBase);
  }
  const TTermId Whole = T.Power(Base, Exponent);
  const TTermId LnBase = T.Call("LN", {Base});
  if (T.IsZero(DBase)) return T.Multiply(T.Multiply(Whole, LnBase), DExponent);
  return T.Multiply(Whole, T.Add(T.Multiply(DExponent, LnBase), T.Divide(T.Multiply(Exponent, DBase), Base)));
}

TTermId SumOf(TTerms& T, std::span<const TTermId> Terms) {
  TTermId Total = T.Number(0);
  for (TTermId Term : Terms) Total = T.Add(Total, Term);
  return Total;
}

// The variance family: with m the mean, tvar = sum (a_i - m)^2 and, as the
// deviations sum to 0, tvar' = 2 * sum (a_i - m) * a_i'.
TTermId Deviations(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  const TTermId Mean = T.Call("MEAN", Call.Args);
  TTermId Total = T.Number(0);
  for (size_t I = 0; I < D.size(); ++I) {
    if (T.IsZero(D[I])) continue;
    Total = T.Add(Total, T.Multiply(T.Subtract(Call.Args[I], Mean), D[I]));
  }
  return Total;
}

long double Count(const TTerm& Call) { return static_cast<long double>(Call.Args.size()); }

}  // namespace

// ---- The rows' rules (function_catalogue.cpp points at them) ---------------------

TTermId ZeroRule(TTerms& T, const TTerm&, std::span<const TTermId>) { return T.Number(0); }
TTermId SameRule(TTerms&, const TTerm&, std::span<const TTermId> D) { return D[0]; }
TTermId OppositeRule(TTerms& T, const TTerm&, std::span<const TTermId> D) { return T.Negate(D[0]); }

// d/dx x^2 = 2x.
TTermId SqrRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return T.Multiply(T.Multiply(T.Number(2), Call.Args[0]), D[0]);
}

TTermId CotanRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return T.Negate(T.Divide(D[0], Square(T, T.Call("SIN", {Call.Args[0]}))));
}

TTermId ArccosRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return T.Negate(T.Divide(D[0], ArcsinDenominator(T, Call.Args[0])));
}

// log(x, y) = ln x / ln y, by the quotient rule.
TTermId LogRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  const TTermId X = Call.Args[0];
  const TTermId Y = Call.Args[1];
  const TTermId LnY = T.Call("LN", {Y});
  const TTermId FromX = T.Divide(D[0], T.Multiply(X, LnY));
  if (T.IsZero(D[1])) return FromX;
  const TTermId FromY = T.Divide(T.Multiply(T.Call("LN", {X}), D[1]), T.Multiply(Y, Square(T, LnY)));
  return T.Subtract(FromX, FromY);
}

TTermId PowerCallRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return PowerRule(T, Call.Args[0], Call.Args[1], D[0], D[1]);
}

TTermId SumRule(TTerms& T, const TTerm&, std::span<const TTermId> D) { return SumOf(T, D); }
TTermId MeanRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return T.Divide(SumOf(T, D), T.Number(static_cast<long double>(Call.Args.size())));
}

// min and max: the derivative of the first argument that equals the result.
TTermId ExtremeRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  const TTermId Result = T.Call(Call.Name, Call.Args);
  TTermId Chosen = D.back();
  for (size_t I = D.size() - 1; I-- > 0;) {
    Chosen = T.Choose(T.Compare("=", Call.Args[I], Result), D[I], Chosen);
  }
  return Chosen;
}

TTermId TVarRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return T.Multiply(T.Number(2), Deviations(T, Call, D));
}

TTermId VarianceRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return T.Divide(T.Multiply(T.Number(2), Deviations(T, Call, D)), T.Number(Count(Call) - 1));
}

TTermId PopnVarianceRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return T.Divide(T.Multiply(T.Number(2), Deviations(T, Call, D)), T.Number(Count(Call)));
}

// sqrt(v)' = v' / (2 sqrt v): the 2 of v' cancels.
TTermId StdDevRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return T.Divide(Deviations(T, Call, D), T.Multiply(T.Number(Count(Call) - 1), T.Call("STDDEV", Call.Args)));
}

TTermId PopnStdDevRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return T.Divide(Deviations(T, Call, D), T.Multiply(T.Number(Count(Call)), T.Call("POPNSTDDEV", Call.Args)));
}

// hypot(x, y)' = (x x' + y y') / hypot(x, y).
TTermId HypotRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  const TTermId Dot = T.Add(T.Multiply(Call.Args[0], D[0]), T.Multiply(Call.Args[1], D[1]));
  return T.Divide(Dot, T.Call("HYPOT", Call.Args));
}

// atan2(y, x)' = (x y' - y x') / (x^2 + y^2).
TTermId Atan2Rule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  const TTermId Y = Call.Args[0];
  const TTermId X = Call.Args[1];
  const TTermId Cross = T.Subtract(T.Multiply(X, D[0]), T.Multiply(Y, D[1]));
  return T.Divide(Cross, T.Add(Square(T, X), Square(T, Y)));
}

// mod(x, y) = x - trunc(x/y)*y, trunc's derivative being 0.
TTermId ModRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  const TTermId Whole = T.Call("TRUNC", {T.Divide(Call.Args[0], Call.Args[1])});
  return T.Subtract(D[0], T.Multiply(Whole, D[1]));
}

// clamp(x, lo, hi) is lo below lo, hi above hi, x between.
TTermId ClampRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  const TTermId X = Call.Args[0];
  const TTermId Inside = T.Choose(T.Compare(">", X, Call.Args[2]), D[2], D[0]);
  return T.Choose(T.Compare("<", X, Call.Args[1]), D[1], Inside);
}

TTermId IfRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return T.Choose(Call.Args[0], D[1], D[2]);
}

TTermId SinRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) { return Chain<SinOuter>(T, Call, D); }
TTermId CosRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) { return Chain<CosOuter>(T, Call, D); }
TTermId TanRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) { return Over<TanDenominator>(T, Call, D); }
TTermId ArcsinRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return Over<ArcsinDenominator>(T, Call, D);
}
TTermId ArctanRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return Over<ArctanDenominator>(T, Call, D);
}
TTermId SinhRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) { return Chain<SinhOuter>(T, Call, D); }
TTermId CoshRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) { return Chain<CoshOuter>(T, Call, D); }
TTermId TanhRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return Over<TanhDenominator>(T, Call, D);
}
TTermId ArcsinhRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return Over<ArcsinhDenominator>(T, Call, D);
}
TTermId ArccoshRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return Over<ArccoshDenominator>(T, Call, D);
}
TTermId ArctanhRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return Over<ArctanhDenominator>(T, Call, D);
}
TTermId Log10Rule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return Over<Log10Denominator>(T, Call, D);
}
TTermId Log2Rule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return Over<Log2Denominator>(T, Call, D);
}
TTermId LnRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) { return Over<LnDenominator>(T, Call, D); }
TTermId ExpRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) { return Chain<ExpOuter>(T, Call, D); }
TTermId SqrtRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return Over<SqrtDenominator>(T, Call, D);
}
TTermId AbsRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) { return Chain<AbsOuter>(T, Call, D); }
TTermId CbrtRule(TTerms& T, const TTerm& Call, std::span<const TTermId> D) {
  return Over<CbrtDenominator>(T, Call, D);
}

TDerivativeRule DerivativeRule(std::string_view Name) {
  const TFunctionRow* Row = CatalogueRow(Name);
  return Row != nullptr ? Row->Derivative : nullptr;
}

TTermId PowerDerivative(TTerms& Terms, TTermId Base, TTermId Exponent, TTermId DBase, TTermId DExponent) {
  return PowerRule(Terms, Base, Exponent, DBase, DExponent);
}

}  // namespace quorix
