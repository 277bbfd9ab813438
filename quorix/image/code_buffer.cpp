// The code buffer, the data area and the frame of the generated code: growth
// of the two blocks, the seed constants, the entry and exit sequences.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "quorix/image/x86_emit.h"

namespace quorix {

namespace {

// The image is kept in a block fitted to the estimate, rounded up to steps of
// this many bytes (the heap's own); a block four times larger than an
// estimate needs goes back, so that memory follows a formula that became
// smaller.
constexpr int32_t kCodeStep = 16;
constexpr int64_t kShrinkFactor = 4;
constexpr int32_t kCodeKeptAnyway = 1024;
constexpr int32_t kSeedSlots = 4;

// The entry and exit around the body, as GenerateCode emits them: a push and
// a pop for each register saved, the loads of ESI and EDI, the ret.
int32_t FrameSize(bool ParamsInESI, uint8_t RegisterFlags, bool SaveEDX) {
  int32_t Size = x86::kRetSize;
  if (ParamsInESI) Size += 2 * x86::kRegisterPushSize + x86::kMovEsiEaxSize;
  if ((RegisterFlags & kNeedsEDI) != 0) Size += 2 * x86::kRegisterPushSize + x86::kMovImm32Size;
  for (const bool Saved : {(RegisterFlags & kUsesEBX) != 0, (RegisterFlags & kUsesECX) != 0, SaveEDX}) {
    if (Saved) Size += 2 * x86::kRegisterPushSize;
  }
  return Size;
}

// Slots 0..3: 2.0, 10.0, 0.5 and 2147483647.0, read by the templates through
// EDI and by power by address.
const Extended kSeeds[kSeedSlots] = {
    Extended::FromBits(0x8000000000000000ULL, 0x4000),
    Extended::FromBits(0xA000000000000000ULL, 0x4002),
    Extended::FromBits(0x8000000000000000ULL, 0x3FFE),
    Extended::FromBits(0xFFFFFFFE00000000ULL, 0x401D),
};

}  // namespace

void TQuorix::GrowCodeBuffer() {
  const int64_t NewSize =
      (static_cast<int64_t>(std::max(CodeEstimate, 1)) + kCodeStep - 1) / kCodeStep * kCodeStep;
  if (NewSize > INT32_MAX) throw std::bad_alloc();
  const bool TooLarge = CodeBufferSize > kCodeKeptAnyway && NewSize * kShrinkFactor < CodeBufferSize;
  if (NewSize <= CodeBufferSize && !TooLarge) return;
  // Not zeroed: only the bytes emitted are ever read.
  std::unique_ptr<uint8_t[]> Block(new uint8_t[static_cast<size_t>(NewSize)]);
  CodeBuffer = nullptr;
  if (CodeBlock != nullptr) {
    std::memcpy(Block.get(), CodeBlock.get(), static_cast<size_t>(std::min<int64_t>(NewSize, CodeBufferSize)));
  }
  CodeBlock = std::move(Block);
  CodeBuffer = CodeBlock.get();
  CodeBufferSize = static_cast<int32_t>(NewSize);
  // Whatever was compiled into the old block is gone.
  PointAtNotCompiled();
}

// A block of the data heap fitted to the slots the estimate asks for; what
// it held is gone, since every compile writes its slots afresh.
void TQuorix::GrowDataArea() {
  const int64_t NewSize = static_cast<int64_t>(std::max(SlotEstimate, 0)) * 10;
  if (NewSize > INT32_MAX) throw std::bad_alloc();
  if (DataBlock.TooLargeFor(static_cast<size_t>(NewSize))) DataBlock.Release();
  DataArea = nullptr;
  PointAtNotCompiled();  // the code read the old block
  try {
    DataBlock.Reserve(static_cast<size_t>(NewSize));
  } catch (...) {
    DataArea = DataBlock.Data();
    DataAreaSize = static_cast<int32_t>(DataBlock.Capacity());
    throw;
  }
  DataArea = DataBlock.Data();
  DataAreaSize = static_cast<int32_t>(DataBlock.Capacity());
}

void TQuorix::GenerateCode() {
  ParamsInESI = (RegisterFlags & kChangesEAX) != 0 && Parameters().Count() > 0;
  const bool SaveEDX = NeedsEDX || (RegisterFlags & kUsesEDX) != 0;
  CodeEstimate += FrameSize(ParamsInESI, RegisterFlags, SaveEDX);
  SlotEstimate += kSeedSlots;
  CodeLength = 0;
  SlotCount = 0;
  CodeFacts.Clear();
  GrowCodeBuffer();  // each keeps its block when it fits
  GrowDataArea();

  for (int32_t Slot = 0; Slot < kSeedSlots; ++Slot) x86::WriteSlot(*this, Slot, kSeeds[Slot]);
  SlotCount = kSeedSlots;

  // Entry: keep the parameter pointer where the function code cannot change it,
  // load the data area's address for the seeds, save what the functions use.
  if (ParamsInESI) {
    x86::EmitPush(*this, x86::kEsi);
    x86::EmitMovEsiEax(*this);
  }
  if ((RegisterFlags & kNeedsEDI) != 0) {
    x86::EmitPush(*this, x86::kEdi);
    x86::EmitMovEdiImm(*this, x86::SlotAddress(*this, 0));
  }
  if ((RegisterFlags & kUsesEBX) != 0) x86::EmitPush(*this, x86::kEbx);
  if ((RegisterFlags & kUsesECX) != 0) x86::EmitPush(*this, x86::kEcx);
  if (SaveEDX) x86::EmitPush(*this, x86::kEdx);

  LiveDepth = 0;
  EmitNode(TreeRoot);

  if (SaveEDX) x86::EmitPop(*this, x86::kEdx);
  if ((RegisterFlags & kUsesECX) != 0) x86::EmitPop(*this, x86::kEcx);
  if ((RegisterFlags & kUsesEBX) != 0) x86::EmitPop(*this, x86::kEbx);
  if ((RegisterFlags & kNeedsEDI) != 0) x86::EmitPop(*this, x86::kEdi);
  if (ParamsInESI) x86::EmitPop(*this, x86::kEsi);
  x86::EmitRet(*this);

  // The passes' estimates must cover everything emitted; the growth above
  // relied on them.
  assert(CodeLength <= CodeEstimate);
  assert(SlotCount <= SlotEstimate);
}

}  // namespace quorix
