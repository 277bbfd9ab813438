// The derivative of each built-in and standard function, one rule per name.
#pragma once

#include <span>
#include <string_view>

#include "quorix/derivatives/derivative_terms.h"

namespace quorix {

// The derivative of Call (a function term) given the derivatives of its
// arguments, in the same order; at least one of them is not 0.
using TDerivativeRule = TTermId (*)(TTerms& Terms, const TTerm& Call, std::span<const TTermId> Derivatives);

// The rule of a built-in or standard function by its upper-case name, or null
// for one that has none (FACT, BICO).
TDerivativeRule DerivativeRule(std::string_view Name);

// The derivative of Base^Exponent from those of its operands.
TTermId PowerDerivative(TTerms& Terms, TTermId Base, TTermId Exponent, TTermId DBase, TTermId DExponent);

}  // namespace quorix
