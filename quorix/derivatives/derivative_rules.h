// The derivative of each built-in and standard function: the rules the
// function catalogue's rows point at (quorix/functions/function_catalogue.cpp).
#pragma once

#include <span>
#include <string_view>

#include "quorix/derivatives/derivative_terms.h"

namespace quorix {

// The derivative of Call (a function term) given the derivatives of its
// arguments, in the same order; at least one of them is not 0.
using TDerivativeRuleForm = TTermId(TTerms& Terms, const TTerm& Call, std::span<const TTermId> Derivatives);
using TDerivativeRule = TDerivativeRuleForm*;

// The rules (derivative_rules.cpp). ZeroRule: a function constant between
// its jumps; SameRule: x' (frac); ExtremeRule: min and max.
TDerivativeRuleForm SinRule, CosRule, TanRule, CotanRule, ArcsinRule, ArccosRule, ArctanRule, SinhRule, CoshRule,
    TanhRule, ArcsinhRule, ArccoshRule, ArctanhRule, Log10Rule, Log2Rule, LogRule, LnRule, ExpRule, SqrRule, SqrtRule,
    AbsRule, ZeroRule, SameRule, OppositeRule, ExtremeRule, PowerCallRule, MeanRule, TVarRule, VarianceRule,
    StdDevRule, PopnVarianceRule, PopnStdDevRule, ModRule, Atan2Rule, HypotRule, CbrtRule, ClampRule, SumRule, IfRule;

// The rule of a built-in or standard function by its name (any case), from
// its catalogue row; null for one that has none (FACT, BICO).
TDerivativeRule DerivativeRule(std::string_view Name);

// The derivative of Base^Exponent from those of its operands.
TTermId PowerDerivative(TTerms& Terms, TTermId Base, TTermId Exponent, TTermId DBase, TTermId DExponent);

}  // namespace quorix
