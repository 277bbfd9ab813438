// Layout and jump re-targeting. Every short jump and loop of the image starts
// short; the ones whose target lies out of reach once the native forms have
// their sizes grow to their near forms, until nothing changes. Growth only
// lengthens distances, so the loop ends.
#include "native/x87/layout.h"

#include "native/x87/native_forms.h"

namespace quorix {

namespace {

bool Growable(TFormKind Kind) { return Kind == TFormKind::ShortJump || Kind == TFormKind::Loop; }

}  // namespace

void LayOut(TTranslation& T) {
  CountSteps(T);
  const std::vector<TStep>& Steps = T.Decoded.Steps();
  const int32_t Start = T.Placed.empty() ? 0 : T.Placed.front().NativeOffset;  // behind the prologue
  for (;;) {
    bool Grew = false;
    for (size_t K = 0; K < Steps.size(); ++K) {
      TPlacement& Placed = T.Placed[K];
      if (!Growable(Steps[K].Instruction.Form->Kind) || Placed.Long) continue;
      // A short displacement counts from the end of the short form.
      const int32_t Distance = T.NativeTarget(K) - (Placed.NativeOffset + Placed.NativeSize);
      if (Distance < -128 || Distance > 127) {
        Placed.Long = true;
        Placed.NativeSize = StepSize(T, K);
        Grew = true;
      }
    }
    if (!Grew) return;
    int32_t Offset = Start;
    for (TPlacement& Placed : T.Placed) {
      Placed.NativeOffset = Offset;
      Offset += Placed.NativeSize;
    }
  }
}

}  // namespace quorix
