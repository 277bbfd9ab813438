// One translation: choose the native forms, lay them out, write them, and
// keep the templates written for the first time.
#include "native/x87/translation.h"

#include <vector>

#include "native/x87/layout.h"
#include "native/native.h"
#include "native/x87/native_forms.h"
#include "native/x87/spare_lists.h"
#include "native/x87/template_cache.h"
#include "native/x87/x64_emit.h"

namespace quorix {

namespace {

// The placements of the thread's last translation, kept for its next
// (spare_lists.h).
thread_local std::vector<TPlacement> SparePlacements;

void ChooseAndLayOut(TTranslation& T) {
  if (T.Options.ParameterWidth != 10 && T.Options.ParameterWidth != 8) {
    throw ETranslationError("Cannot translate the code: values are 10 or 8 bytes wide");
  }
  ChooseForms(T);
  LayOut(T);
}

size_t LaidOutLength(const TTranslation& T) {
  const TPlacement& Last = T.Placed.back();
  return static_cast<size_t>(Last.NativeOffset + Last.NativeSize);
}

}  // namespace

TTranslation::TTranslation(const TDecodedImage& Image, const TNativeOptions& Asked) : Decoded(Image), Options(Asked) {
  TakeSpare(Placed, SparePlacements);
  Placed.assign(Image.Steps().size(), TPlacement{});
}

TTranslation::~TTranslation() {
  KeepSpare(Placed, SparePlacements);
}

size_t LaidOutSize(const TDecodedImage& Decoded, const TNativeOptions& Options) {
  TTranslation T(Decoded, Options);
  ChooseAndLayOut(T);
  return LaidOutLength(T);
}

std::vector<uint8_t> Translate(const TDecodedImage& Decoded, const TNativeOptions& Options) {
  TTranslation T(Decoded, Options);
  ChooseAndLayOut(T);
  TNativeWriter Out(LaidOutLength(T));
  std::vector<TRipPatch> Patches;
  std::vector<TRipPatch>* Recorded = Decoded.UsesTemplateCache() ? &Patches : nullptr;
  if (Recorded != nullptr) Patches.reserve(T.RipOperands);
  EmitPrologue(T, Out);
  for (size_t K = 0; K < T.Placed.size(); ++K) {
    EmitStep(T, K, Out, Recorded);
    // Counting and writing run the same emitter; a difference would be a
    // form whose size depends on where it lands.
    if (Out.Size() != static_cast<size_t>(T.Placed[K].NativeOffset + T.Placed[K].NativeSize)) {
      Decoded.Refuse(Decoded.Steps()[K].Instruction, "internal error: native length differs from the layout");
    }
  }
  if (Recorded != nullptr) RecordTemplates(T, Out.Code(), Patches);
  return Out.Take();
}

}  // namespace quorix
