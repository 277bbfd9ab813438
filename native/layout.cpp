// Layout and jump re-targeting. Every short jump and loop of the image starts
// short; the ones whose target lies out of reach once the native forms have
// their sizes grow to their near forms, until nothing changes. Growth only
// lengthens distances, so the loop ends.
#include "native/layout.h"

#include "native/native_forms.h"
#include "native/x64_emit.h"

namespace {

int32_t CountedSize(const TTranslation& T, size_t K) {
  TNativeBuffer Counter = TNativeBuffer::Counter();
  EmitStep(T, K, Counter, nullptr);
  return static_cast<int32_t>(Counter.Size());
}

bool Shrinkable(TFormKind Kind) { return Kind == TFormKind::ShortJump || Kind == TFormKind::Loop; }

}  // namespace

void LayOut(TTranslation& T) {
  TNativeBuffer Prologue = TNativeBuffer::Counter();
  EmitPrologue(T, Prologue);
  const auto PrologueSize = static_cast<int32_t>(Prologue.Size());
  const std::vector<TStep>& Steps = T.Decoded.Steps();
  for (size_t K = 0; K < Steps.size(); ++K) T.Placed[K].NativeSize = CountedSize(T, K);
  for (;;) {
    int32_t Offset = PrologueSize;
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
        Placed.NativeSize = CountedSize(T, K);
        Grew = true;
      }
    }
    if (!Grew) return;
  }
}
