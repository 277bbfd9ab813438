// One translation of decoded steps into native code: for one address and one
// width of the values. The decoded steps are shared and never changed; what
// this translation decides for each step (its native form, its position) is
// kept here, in the translation's own state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/x87/constant_pool.h"
#include "native/x87/decoded_image.h"

namespace quorix {

struct TNativeOptions {
  // False: the address is not known yet; absolute addresses take the [disp32]
  // form, valid wherever the code lands.
  bool BaseKnown = false;
  uintptr_t Base = 0;  // where the code's first byte will run
  // 10: the values are Extended; 8: doubles, loaded with fld qword.
  int32_t ParameterWidth = 10;
  // The entry for columns: the values of row i are element i of one column
  // per parameter (ParameterWidth wide, each long double in a 16-byte
  // element), and the entry runs a whole block of rows, storing each result.
  bool Columns = false;
  // Narrowed constant loads and the address the pool will have; none: every
  // constant keeps its 10-byte load.
  const TConstantPool* Pool = nullptr;
  uintptr_t PoolBase = 0;
};

// A run of x87 forms and the exacter run that replaces it (native_forms.cpp).
struct TRewrite;

// What one translation decides for one step.
struct TPlacement {
  int32_t NativeOffset = 0;
  int32_t NativeSize = 0;
  bool Long = false;         // a short jump or loop that had to grow
  bool SibAbsolute = false;  // [disp32] instead of RIP-relative
  int32_t Constant = -1;     // index into the constant loads when it is a narrowed one
  int8_t FusedDigit = -1;    // the operator that follows, done with the memory operand
  bool Absorbed = false;     // an operator done by the load before it
  bool Cotangent = false;    // fptan whose 1/tan the next step takes: one native form for both
  bool Folded = false;       // written by the step before it, as part of one native form
  const TRewrite* Rewrite = nullptr;  // first step of a rewritten run: what it writes
};

// A RIP-relative operand (or a displacement into the call's frame) as
// written, for recording a template's fixups.
struct TRipPatch {
  size_t DispAt;
  size_t InstructionEnd;
  int32_t ImageDispAt;
  bool Frame;
};

struct TTranslation {
  // The placements' list is the one the thread's last translation left.
  TTranslation(const TDecodedImage& Image, const TNativeOptions& Asked);
  ~TTranslation();
  TTranslation(const TTranslation&) = delete;
  TTranslation& operator=(const TTranslation&) = delete;

  const TDecodedImage& Decoded;
  const TNativeOptions& Options;
  std::vector<TPlacement> Placed;  // parallel to Decoded.Steps()
  size_t RipOperands = 0;          // absolute operands written RIP-relative

  // The native offset a jump of step K leads to.
  int32_t NativeTarget(size_t K) const {
    return Placed[static_cast<size_t>(Decoded.TargetStep(K))].NativeOffset;
  }
  bool DoubleValues() const { return Options.ParameterWidth == 8; }
  bool ColumnValues() const { return Options.Columns; }
};

// The native code of one entry. Raises ETranslationError for an image it
// cannot translate with these options, and ETemplateCacheUnusable when a
// cached template cannot reach its operands from where it would land.
std::vector<uint8_t> Translate(const TDecodedImage& Decoded, const TNativeOptions& Options);
// The length of that code, laid out but not written; the same errors.
size_t LaidOutSize(const TDecodedImage& Decoded, const TNativeOptions& Options);

}  // namespace quorix
