/*
 * Binds ExprTk to one formula: the constructor registers a slot of Variables for each parameter,
 * attaches the symbol table to the expression and then compiles, after which Value computes from
 * whatever the slots hold.
 */
#include "bench/peer_exprtk.h"

#include <exprtk.hpp>
#include <stdexcept>
#include <string>

struct TExprtkPeer::TState {
  std::string Text;
  std::string Id;
  exprtk::symbol_table<double> Symbols;
  exprtk::expression<double> Expression;
  exprtk::parser<double> Parser;
};

TExprtkPeer::TExprtkPeer(const TPeerFormula& Formula)
    : Count(Formula.Parameters.size()),
      Variables(new double[Formula.Parameters.size() + 1]()),
      State(std::make_unique<TState>()) {
  State->Text = Formula.ExprtkText;
  State->Id = Formula.Id;
  for (size_t I = 0; I < Count; ++I) {
    Variables[I] = 1;
    State->Symbols.add_variable(Formula.Parameters[I], Variables[I]);
  }
  State->Expression.register_symbol_table(State->Symbols);
  Compile();
}

// Defined here because unique_ptr can delete TState only where the type is complete.
TExprtkPeer::~TExprtkPeer() = default;

void TExprtkPeer::Compile() {
  if (!State->Parser.compile(State->Text, State->Expression)) {
    throw std::runtime_error(State->Id + ": ExprTk refuses " + State->Text + ": " + State->Parser.error());
  }
}

double TExprtkPeer::Value() const { return State->Expression.value(); }
