// Layout and jump re-targeting. Every short jump and loop of the image starts
// short; the ones whose target lies out of reach once the native forms have
// their sizes grow to their near forms, until nothing changes. Growth only
// lengthens distances, so the loop ends.
#include "native/layout.h"

#include "native/native_forms.h"

namespace {

bool Shrinkable(TFormKind Kind) { return Kind == TFormKind::ShortJump || Kind == TFormKind::Loop; }

}  // namespace

void LayOut(TTranslation& T) {
  const int32_t Prologue = PrologueSize(T);
  const std::vector<TStep>& Steps = T.Decoded.Steps();
  CountSteps(T);
  for (;;) {
    int32_t Offset = Prologue;
    for (TPlacement& Placed : T.Placed) {
      Placed.NativeOffset = Offset;
      Offset += Placed.NativeSize;
    }
    bool Grew = false;
    for (size_t K = 0; K < Steps.size(); ++K) {
      TPlacement& Placed = T.Placed[K];
      if (!Shrinkable(Steps[K].Instruction.Form->Kind) || Placed.Long) continue;
      // A short displacement counts from the end of the short form.
      const int32_t Distance = T.NativeTarget(K) - (Placed.NativeOffset + Placed.NativeSize);
      if (Distance < -128 || Distance > 127) {
        Placed.Long = true;
        Placed.NativeSize = StepSize(T, K);
        Grew = true;
      }
    }
    if (!Grew) return;
  }
}
