// Rewriting decoded steps into native forms: which form each step takes in one
// translation, and the one emitter that writes it (its counting run gives the
// layout its sizes).
#pragma once

#include <cstddef>
#include <vector>

#include "native/x87/translation.h"

namespace quorix {

class TNativeWriter;

// Decides each step's form for this translation: constant loads narrowed to
// the pool, operators done by the narrowed load before them, absolute
// operands that a RIP-relative displacement cannot reach. Raises
// ETranslationError for what the translation cannot follow with these options.
void ChooseForms(TTranslation& T);

// The entry: the values' address from RDI to RAX, the caller's registers the
// image writes without saving.
void EmitPrologue(const TTranslation& T, TNativeWriter& Out);

// Step K in its chosen form, for the position the layout gave it. Patches,
// when given, receives every RIP-relative operand written.
void EmitStep(const TTranslation& T, size_t K, TNativeWriter& Out, std::vector<TRipPatch>* Patches);

// The sizes of the two: a counting run of the same emitter. CountSteps fills
// in every step's NativeSize at once and lays the steps out one after the
// other behind the prologue.
int32_t StepSize(const TTranslation& T, size_t K);
void CountSteps(TTranslation& T);

}  // namespace quorix
