// Payne-Hanek reduction and the kernels, in 64- and 128-bit integers only
// (see the header for why no x87 instruction may run here).
#include "native/math/trig_reduction.h"

#include <emmintrin.h>

#include <array>
#include <cstring>

namespace quorix {

namespace {

constexpr int32_t kExponentBias = 16383;
constexpr uint16_t kExponentMask = 0x7FFF;
constexpr uint16_t kSignBit = 0x8000;
constexpr uint64_t kIntegerBit = 1ull << 63;
// Below 2^-1 (biased 16382) the argument needs no reduction: |x| < pi/4.
constexpr int32_t kHalfBiased = kExponentBias - 1;

// The bits of 2/pi after the binary point, 64 to a word, most significant
// first, behind two words of zeros: bit b(i) (b1 the first after the point)
// lies at index i + 127, and the window for |x| in [0.5, 1) starts 65 bits
// before the point. 259 words reach the window of the largest finite
// value (2^16320 times a 64-bit significand, plus 256 bits).
constexpr int32_t kTablePaddingBits = 128;
constexpr uint64_t kTwoOverPi[] = {
    0x0000000000000000u, 0x0000000000000000u,
    0xA2F9836E4E441529u, 0xFC2757D1F534DDC0u, 0xDB6295993C439041u, 0xFE5163ABDEBBC561u,
    0xB7246E3A424DD2E0u, 0x06492EEA09D1921Cu, 0xFE1DEB1CB129A73Eu, 0xE88235F52EBB4484u,
    0xE99C7026B45F7E41u, 0x3991D639835339F4u, 0x9C845F8BBDF9283Bu, 0x1FF897FFDE05980Fu,
    0xEF2F118B5A0A6D1Fu, 0x6D367ECF27CB09B7u, 0x4F463F669E5FEA2Du, 0x7527BAC7EBE5F17Bu,
    0x3D0739F78A5292EAu, 0x6BFB5FB11F8D5D08u, 0x56033046FC7B6BABu, 0xF0CFBC209AF4361Du,
    0xA9E391615EE61B08u, 0x6599855F14A06840u, 0x8DFFD8804D732731u, 0x06061556CA73A8C9u,
    0x60E27BC08C6B47C4u, 0x19C367CDDCE8092Au, 0x8359C4768B961CA6u, 0xDDAF44D15719053Eu,
    0xA5FF07053F7E33E8u, 0x32C2DE4F98327DBBu, 0xC33D26EF6B1E5EF8u, 0x9F3A1F35CAF27F1Du,
    0x87F121907C7C246Au, 0xFA6ED5772D30433Bu, 0x15C614B59D19C3C2u, 0xC4AD414D2C5D000Cu,
    0x467D862D71E39AC6u, 0x9B0062337CD2B497u, 0xA7B4D55537F63ED7u, 0x1810A3FC764D2A9Du,
    0x64ABD770F87C6357u, 0xB07AE715175649C0u, 0xD9D63B3884A7CB23u, 0x24778AD623545AB9u,
    0x1F001B0AF1DFCE19u, 0xFF319F6A1E666157u, 0x9947FBACD87F7EB7u, 0x652289E83260BFE6u,
    0xCDC4EF09366CD43Fu, 0x5DD7DE16DE3B5892u, 0x9BDE2822D2E88628u, 0x4D58E232CAC616E3u,
    0x08CB7DE050C017A7u, 0x1DF35BE01834132Eu, 0x6212830148835B8Eu, 0xF57FB0ADF2E91E43u,
    0x4A48D36710D8DDAAu, 0x425FAECE616AA428u, 0x0AB499D3F2A6067Fu, 0x775C83C2A3883C61u,
    0x78738A5A8CAFBDD7u, 0x6F63A62DCBBFF4EFu, 0x818D67C12645CA55u, 0x36D9CAD2A8288D61u,
    0xC277C9121426049Bu, 0x4612C459C444C5C8u, 0x91B24DF31700AD43u, 0xD4E5492910D5FDFCu,
    0xBE00CC941EEECE70u, 0xF53E1380F1ECC3E7u, 0xB328F8C79405933Eu, 0x71C1B3092EF3450Bu,
    0x9C12887B20AB9FB5u, 0x2EC292472F327B6Du, 0x550C90A7721FE76Bu, 0x96CB314A1679E279u,
    0x4189DFF49794E884u, 0xE6E29731996BED88u, 0x365F5F0EFDBBB49Au, 0x486CA46742727132u,
    0x5D8DB8159F09E5BCu, 0x25318D3974F71C05u, 0x30010C0D68084B58u, 0xEE2C90AA4702E774u,
    0x24D6BDA67DF77248u, 0x6EEF169FA6948EF6u, 0x91B45153D1F20ACFu, 0x3398207E4BF56863u,
    0xB25F3EDD035D407Fu, 0x8985295255C06437u, 0x10D86D324832754Cu, 0x5BD4714E6E5445C1u,
    0x090B69F52AD56614u, 0x9D072750045DDB3Bu, 0xB4C576EA17F9877Du, 0x6B49BA271D296996u,
    0xACCCC65414AD6AE2u, 0x9089D98850722CBEu, 0xA4049407777030F3u, 0x27FC00A871EA49C2u,
    0x663DE06483DD9797u, 0x3FA3FD94438C860Du, 0xDE41319D39928C70u, 0xDDE7B7173BDF082Bu,
    0x3715A0805C93805Au, 0x921110D8E80FAF80u, 0x6C4BFFDB0F903876u, 0x185915A562BBCB61u,
    0xB989C7BD401004F2u, 0xD2277549F6B6EBBBu, 0x22DBAA140A2F2689u, 0x768364333B091A94u,
    0x0EAA3A51C2A31DAEu, 0xEDAF12265C4DC26Du, 0x9C7A2D9756C0833Fu, 0x03F6F0098C402B99u,
    0x316D07B43915200Cu, 0x5BC3D8C492F54BADu, 0xC6A5CA4ECD37A736u, 0xA9E69492AB6842DDu,
    0xDE6319EF8C76528Bu, 0x6837DBFCABA1AE31u, 0x15DFA1AE00DAFB0Cu, 0x664D64B705ED3065u,
    0x29BF56573AFF47B9u, 0xF96AF3BE75DF9328u, 0x3080ABF68C6615CBu, 0x040622FA1DE4D9A4u,
    0xB33D8F1B5709CD36u, 0xE9424EA4BE13B523u, 0x331AAAF0A8654FA5u, 0xC1D20F3F0BCD785Bu,
    0x76F923048B7B7217u, 0x8953A6C6E26E6F00u, 0xEBEF584A9BB7DAC4u, 0xBA66AACFCF761D02u,
    0xD12DF1B1C1998C77u, 0xADC3DA4886A05DF7u, 0xF480C62FF0AC9AECu, 0xDDBC5C3F6DDED01Fu,
    0xC790B6DB2A3A25A3u, 0x9AAF009353AD0457u, 0xB6B42D297E804BA7u, 0x07DA0EAA76A1597Bu,
    0x2A12162DB7DCFDE5u, 0xFAFEDB89FDBE896Cu, 0x76E4FCA90670803Eu, 0x156E85FF87FD073Eu,
    0x2833676186182AEAu, 0xBD4DAFE7B36E6D8Fu, 0x3967955BBF3148D7u, 0x8416DF30432DC735u,
    0x6125CE70C9B8CB30u, 0xFD6CBFA200A4E46Cu, 0x05A0DD5A476F21D2u, 0x1262845CB9496170u,
    0xE0566B0152993755u, 0x50B7D51EC4F1335Fu, 0x6E13E4305DA92E85u, 0xC3B21D3632A1A4B7u,
    0x08D4B1EA21F716E4u, 0x698F77FF2780030Cu, 0x2D408DA0CD4F99A5u, 0x20D3A2B30A5D2F42u,
    0xF9B4CBDA11D0BE7Du, 0xC1DB9BBD17AB81A2u, 0xCA5C6A0817552E55u, 0x0027F0147F8607E1u,
    0x640B148D4196DEBEu, 0x872AFDDAB6256B34u, 0x897BFEF3059EBFB9u, 0x4F6A68A82A4A5AC4u,
    0x4FBCF82D985AD795u, 0xC7F48D4D0DA63A20u, 0x5F57A4B13F149538u, 0x800120CC86DD71B6u,
    0xDEC9F560BF11654Du, 0x6B0701ACB08CD0C0u, 0xB24855510EFB1EC3u, 0x72953B06A33540C0u,
    0x7BDC06CC45E0FA29u, 0x4EC8CAD641F3E8DEu, 0x647CD8649B31BED9u, 0xC397A4D45877C5E3u,
    0x6913DAF03C3ABA46u, 0x18465F7555F5BDD2u, 0xC6926E5D2EACED44u, 0x0E423E1C87C461E9u,
    0xFD29F3D6E7CA7C22u, 0x35916FC5E0088DD7u, 0xFFE26A6EC6FDB0C1u, 0x0893745D7CB2AD6Bu,
    0x9D6ECD7B723E6A11u, 0xC6A9CFF7DF7329BAu, 0xC9B55100B70DB2E2u, 0x24BA74607DE58AD8u,
    0x742C150D0C188194u, 0x667E162901767A9Fu, 0xBEFDFDEF4556367Eu, 0xD913D9ECB9BA8BFCu,
    0x97C427A831C36EF1u, 0x36C59456A8D8B5A8u, 0xB40ECCCF2D891234u, 0x576F89562CE3CE99u,
    0xB920D6AA5E6B9C2Au, 0x3ECC5F114A0BFDFBu, 0xF4E16D3B8E2C86E2u, 0x84D4E9A9B4FCD1EEu,
    0xEFC9352E61392F44u, 0x2138C8D91B0AFC81u, 0x6A4AFBD81C2F84B4u, 0x538C994ECC2254DCu,
    0x552AD6C6C096190Bu, 0xB8701A649569605Au, 0x26EE523F0F117F11u, 0xB5F4F5CBFC2DBC34u,
    0xEEBC34CC5DE8605Eu, 0xDD9B8E67EF3392B8u, 0x17C99B5861BC57E1u, 0xC68351103ED84871u,
    0xDDDD1C2DA118AF46u, 0x2C21D7F359987AD9u, 0xC0549EFA864FFC06u, 0x56AE79E536228922u,
    0xAD38DC9367AAE855u, 0x3826829BE7CAA40Du, 0x51B133990ED7A948u, 0x0569F0B265A7887Fu,
    0x974C8836D1F9B392u, 0x214A827B21CF98DCu, 0x9F405547DC3A74E1u, 0x42EB67DF9DFE5FD4u,
    0x5EA4677B7AACBAA2u, 0xF65523882B55BA41u, 0x086E59862A218347u, 0x39E6E389D49EE540u,
    0xFB49E956FFCA0F1Cu, 0x8A59C52BFA94C5C1u, 0xD3CFC50FAE5ADB86u, 0xC5476243853B8621u,
    0x94792C8761107B4Cu, 0x2A1A2C8012BF4390u, 0x2688893C78E4C4A8u, 0x7BDBE5C23AC4EAF4u,
    0x268A67F7BF920D2Bu, 0xA365B1933D0B7CBDu, 0xDC51A463DD27DDE1u, 0x6919949A9529A828u,
    0xCE68B4ED09209F44u, 0xCA984E638270237Cu, 0x7E32B90F8EF5A7E7u, 0x561408F1212A9DB5u,
    0x4D7E6F5119A5ABF9u, 0xB5D6DF8261DD9602u, 0x36169F3AC4A1A283u, 0x6DED727A8D39A9B8u,
    0x825C326B5B2746EDu, 0x34007700D255F4FCu, 0x4D59018071E0E13Fu,
};
constexpr int32_t kWindowWords = 4;
constexpr int32_t kLargestPower = 0x7FFE - kExponentBias - 63;  // x = m * 2^P, P at most this
static_assert(sizeof kTwoOverPi / sizeof kTwoOverPi[0] ==
                  static_cast<size_t>((kLargestPower - 2 + kTablePaddingBits) / 64 + kWindowWords + 1),
              "the table must reach the window of the largest finite argument");

// pi/2 * 2^127, rounded: pi/2 with its top bit at bit 127.
constexpr TUint128 kHalfPi = (static_cast<TUint128>(0xC90FDAA22168C234u) << 64) | 0xC4C6628B80DC1CD1u;

// The kernel splits the reduced argument into j pi/1024 + b with |b| <=
// pi/2048 (j counts 1/512 of a quarter turn) and takes sin and cos of
// j pi/1024 from this table (2^127 times the value, rounded; 8 KB), so the
// series in b^2 need only three terms each.
struct TFixedPair {
  uint64_t High;
  uint64_t Low;
};
struct TSinCosEntry {
  TFixedPair Sin;
  TFixedPair Cos;
};
constexpr int32_t kTableStepBits = 9;  // steps of 1/512 of a quarter turn
constexpr TSinCosEntry kSinCosTable[] = {
#include "native/math/sin_cos_table.inc"
};
static_assert(sizeof kSinCosTable / sizeof kSinCosTable[0] == (1 << (kTableStepBits - 1)) + 1,
              "half a quarter turn in steps: j = 0 .. 256");

// 2/pi * 2^128: the table's first two words after the padding.
constexpr TUint128 kTwoOverPi128 = (static_cast<TUint128>(kTwoOverPi[2]) << 64) | kTwoOverPi[3];

// The small kernel's series in z = r^2 (r below 2^-11), in 64-bit fixed
// point, each partial sum scaled so that it fills its word (the first
// argument of Scaled). sin r / r = 1 - z (1/3! - z (1/5! - z (1/7! - z/9!))),
// cos r = 1 - z (1/2! - z (1/4! - z (1/6! - z/8!))): the terms left out lie far
// below 2^-90. z itself is held as z * 2^77.
constexpr int32_t kZScale = 77;
constexpr uint64_t Scaled(int32_t Scale, uint64_t Factorial) {
  return static_cast<uint64_t>((static_cast<TUint128>(1) << Scale) / Factorial);
}
constexpr uint64_t kSinC4 = Scaled(82, 362880), kSinC3 = Scaled(76, 5040), kSinC2 = Scaled(70, 120),
                   kSinC1 = Scaled(66, 6);
constexpr uint64_t kCosC4 = Scaled(79, 40320), kCosC3 = Scaled(73, 720), kCosC2 = Scaled(68, 24),
                   kCosC1 = Scaled(64, 2);

// A positive value Mantissa * 2^(Exponent - 127); normalized: bit 127 set.
struct TWide {
  TUint128 Mantissa = 0;
  int32_t Exponent = 0;
};

uint64_t High(TUint128 V) { return static_cast<uint64_t>(V >> 64); }
uint64_t Low(TUint128 V) { return static_cast<uint64_t>(V); }

// The upper 128 bits of the 256-bit product, low half of the low product left
// out: at most 3 below the true value.
TUint128 MulHigh(TUint128 A, TUint128 B) {
  return static_cast<TUint128>(High(A)) * High(B) + ((static_cast<TUint128>(High(A)) * Low(B)) >> 64) +
         ((static_cast<TUint128>(Low(A)) * High(B)) >> 64);
}

int32_t LeadingZeros(TUint128 V) {
  if (High(V) != 0) return __builtin_clzll(High(V));
  if (Low(V) != 0) return 64 + __builtin_clzll(Low(V));
  return 128;
}

TWide Normalize(TUint128 Mantissa, int32_t Exponent) {
  if (Mantissa == 0) return {};
  const int32_t Shift = LeadingZeros(Mantissa);
  return {Mantissa << Shift, Exponent - Shift};
}

TWide Multiply(const TWide& A, const TWide& B) {
  // A*B*2^(Ea+Eb-254) = (A*B >> 128) * 2^((Ea+Eb+1) - 127)
  return Normalize(MulHigh(A.Mantissa, B.Mantissa), A.Exponent + B.Exponent + 1);
}

// 2^127 / (divisor + 1) as one 64-bit division: rdx:rax / r64 needs rdx below the divisor.
uint64_t ReciprocalEstimate(uint64_t DivisorHigh) {
  if (DivisorHigh == ~0ull) return kIntegerBit;
  uint64_t Quotient;
  uint64_t Remainder;
  asm("divq %[d]" : "=a"(Quotient), "=d"(Remainder) : "a"(0ull), "d"(kIntegerBit), [d] "r"(DivisorHigh + 1));
  return Quotient;
}

// A / B for normalized A and B; B = 0 gives 0 (never asked for: r is never 0).
TWide Divide(const TWide& A, const TWide& B) {
  if (A.Mantissa == 0 || B.Mantissa == 0) return {};
  // y0 ~ 2^64 / beta from the upper 64 bits of B (beta = B * 2^-127 in [1, 2)),
  // below the true reciprocal by at most 2^-62 relative; one Newton step
  // y1 = y0 + y0 (1 - beta y0) squares that error.
  const TUint128 Y0 = static_cast<TUint128>(ReciprocalEstimate(High(B.Mantissa))) << 63;
  const TUint128 Error = (static_cast<TUint128>(1) << 126) - MulHigh(B.Mantissa, Y0);  // (1 - beta y0) * 2^126
  const TUint128 Y1 = Y0 + MulHigh(Y0, Error << 2);
  // alpha / beta * 2^126
  return Normalize(MulHigh(A.Mantissa, Y1), A.Exponent - B.Exponent + 1);
}

TExtendedBits Round(const TWide& W, bool Negative) {
  TExtendedBits Bits;
  const uint16_t Sign = Negative ? kSignBit : 0;
  if (W.Mantissa == 0) {
    Bits.SignExponent = Sign;
    return Bits;
  }
  uint64_t Significand = High(W.Mantissa);
  const uint64_t Rest = Low(W.Mantissa);
  int32_t Exponent = W.Exponent;
  // Half to even, without a branch: the direction is a coin toss for the
  // processor's predictor.
  const uint64_t Up = static_cast<uint64_t>(Rest > kIntegerBit) | (static_cast<uint64_t>(Rest == kIntegerBit) & Significand);
  Significand += Up & 1;
  if (Significand == 0) {  // all ones rounded up: the next binade
    Significand = kIntegerBit;
    ++Exponent;
  }
  Bits.Significand = Significand;
  Bits.SignExponent = static_cast<uint16_t>(static_cast<uint16_t>(Exponent + kExponentBias) | Sign);
  return Bits;
}

TExtendedBits Infinity(bool Negative) {
  return {kIntegerBit, static_cast<uint16_t>(kExponentMask | (Negative ? kSignBit : 0))};
}

// 256 bits, most significant word first.
using TWords = std::array<uint64_t, 4>;

// The window of 2/pi that starts at bit First of the padded table.
TWords Window(int32_t First) {
  const auto Word = static_cast<size_t>(First / 64);
  const int32_t Shift = First % 64;
  TWords W{};
  for (size_t I = 0; I < W.size(); ++I) {
    // (next >> 1) >> (63 - Shift): no shift by 64 when Shift is 0
    W[I] = (kTwoOverPi[Word + I] << Shift) | ((kTwoOverPi[Word + I + 1] >> 1) >> (63 - Shift));
  }
  return W;
}

// Significand * window mod 2^256.
TWords MultiplyWindow(uint64_t Significand, const TWords& W) {
  const TUint128 T0 = static_cast<TUint128>(Significand) * W[3];
  const TUint128 T1 = static_cast<TUint128>(Significand) * W[2];
  const TUint128 T2 = static_cast<TUint128>(Significand) * W[1];
  const uint64_t T3 = Significand * W[0];
  const TUint128 S1 = (T0 >> 64) + Low(T1);
  const TUint128 S2 = (T1 >> 64) + Low(T2) + (S1 >> 64);
  return {High(T2) + T3 + High(S2), Low(S2), Low(S1), Low(T0)};
}

// (a * b) >> Shift for a product of two 64-bit words.
uint64_t ProductShifted(uint64_t A, uint64_t B, int32_t Shift) {
  return static_cast<uint64_t>((static_cast<TUint128>(A) * B) >> Shift);
}

// 1 - (sin b / b) and 1 - cos b for z = b^2 * 2^77, as fractions with 128 bits.
struct TSeriesTails {
  TUint128 Sin;
  TUint128 Cos;
};

TSeriesTails SeriesTails(uint64_t Z77) {
  // Each step: c_n - z * (partial sum), the product brought to c_n's scale.
  const uint64_t S3 = kSinC3 - ProductShifted(Z77, kSinC4, kZScale + 82 - 76);
  const uint64_t S2 = kSinC2 - ProductShifted(Z77, S3, kZScale + 76 - 70);
  const uint64_t S1 = kSinC1 - ProductShifted(Z77, S2, kZScale + 70 - 66);
  const uint64_t C3 = kCosC3 - ProductShifted(Z77, kCosC4, kZScale + 79 - 73);
  const uint64_t C2 = kCosC2 - ProductShifted(Z77, C3, kZScale + 73 - 68);
  const uint64_t C1 = kCosC1 - ProductShifted(Z77, C2, kZScale + 68 - 64);
  return {(static_cast<TUint128>(Z77) * S1) >> (kZScale + 66 - 128),
          (static_cast<TUint128>(Z77) * C1) >> (kZScale + 64 - 128)};
}

// sin |r| and cos r for |r| <= pi/4 (the sign of sin r is left to the caller).
struct TSinCos {
  TWide Sin;
  TWide Cos;
};

constexpr TUint128 kOne127 = static_cast<TUint128>(1) << 127;  // 1.0 with 127 fraction bits

TUint128 Fixed(const TFixedPair& Pair) { return (static_cast<TUint128>(Pair.High) << 64) | Pair.Low; }

// All ones when Bit is 1, else 0.
TUint128 WideMask(uint64_t Bit) {
  const uint64_t Mask = 0 - Bit;
  return (static_cast<TUint128>(Mask) << 64) | Mask;
}

// |r| < 2^-11 with its own exponent, so tiny arguments keep their relative
// precision: the series alone.
TSinCos SmallKernel(const TWide& R) {
  TSinCos Out;
  if (R.Mantissa == 0) {
    Out.Cos = {kOne127, 0};
    return Out;
  }
  TUint128 Z = 0;  // r^2 with 128 fraction bits: (M*M >> 128) * 2^(2E+2)
  const int32_t Shift = -(2 * R.Exponent + 2);
  if (Shift < 128) Z = MulHigh(R.Mantissa, R.Mantissa) >> Shift;
  const TSeriesTails Tails = SeriesTails(static_cast<uint64_t>(Z >> (128 - kZScale)));
  Out.Sin = Multiply(R, Normalize(kOne127 - (Tails.Sin >> 1), 0));
  Out.Cos = Normalize(kOne127 - (Tails.Cos >> 1), 0);
  return Out;
}

// p^n * 2^(127 + 1 - n), from the 128-bit pi/2 (products truncated: 2^-120 is plenty).
constexpr TUint128 ConstMulHigh(TUint128 A, TUint128 B) {
  const auto AH = static_cast<uint64_t>(A >> 64), AL = static_cast<uint64_t>(A);
  const auto BH = static_cast<uint64_t>(B >> 64), BL = static_cast<uint64_t>(B);
  return static_cast<TUint128>(AH) * BH + ((static_cast<TUint128>(AH) * BL) >> 64) +
         ((static_cast<TUint128>(AL) * BH) >> 64);
}
constexpr TUint128 kP2 = ConstMulHigh(kHalfPi, kHalfPi);  // p^2 * 2^126
constexpr TUint128 kP4 = ConstMulHigh(kP2, kP2);          // p^4 * 2^124
constexpr TUint128 kP6 = ConstMulHigh(kP4, kP2);          // p^6 * 2^122
// p^n / k! at scale 2^Scale, from p^n at scale 2^From.
constexpr uint64_t Coefficient(TUint128 Power, int32_t From, uint64_t Factorial, int32_t Scale) {
  return static_cast<uint64_t>((Power / Factorial) >> (From - Scale));
}

// The table kernel, in d quarter turns (b = d p, p = pi/2, |d| <= 2^-10, u =
// d^2 held as U = u * 2^80):
//   sin(a + b) = P cos b + Q sin b = P + Q b - P (1 - cos b) - Q (b - sin b)
// with (P, Q) = (sin a, cos a), or (cos a, -sin a) for the cosine. P and Q b
// are 128-bit products; the two tails, below 2^-18 of the result, are
//   1 - cos b = u (p^2/2! - u p^4/4! + u^2 p^6/6!)        (next term 2^-70 of it)
//   b - sin b = b u (p^2/3! - u p^4/5! + u^2 p^6/7!)      (next term 2^-72 of it)
// with the brackets C and S in 64 bits, each in two steps (u p^4/k! beside
// u^2 p^6/k!), and their products with P and Q b in 128 bits, so that no
// truncation reaches 2^-80 of a result. Sum at 2^-126, rounded once: the
// accuracy test measures at most 0.50 units.
constexpr int32_t kUScale = 80;
constexpr uint64_t kCos1 = Coefficient(kP2, 126, 2, 62), kCos2 = Coefficient(kP4, 124, 24, 64),
                   kCos3 = Coefficient(kP6, 122, 720, 68);
constexpr uint64_t kSin1 = Coefficient(kP2, 126, 6, 64), kSin2 = Coefficient(kP4, 124, 120, 67),
                   kSin3 = Coefficient(kP6, 122, 5040, 71);
constexpr int32_t kCosScale = 62;  // C at 2^62
constexpr int32_t kSinScale = 64;  // S at 2^64

// The upper 128 bits of a 128 x 64-bit product (the low word's low half left out).
TUint128 MulHigh64(TUint128 A, uint64_t B) {
  return static_cast<TUint128>(High(A)) * B + ((static_cast<TUint128>(Low(A)) * B) >> 64);
}

// What both functions of one reduced argument share: f * 2^128 quarter turns
// (2^-13 <= f <= 1/2) split into a = j pi/1024 and b, the brackets of the
// tails done. Without branches on the data: which side of the table point f
// lies, and which function is wanted, are coin tosses for the predictor.
struct TTablePoint {
  TUint128 SinA;
  TUint128 CosA;
  TUint128 B;      // |b| * 2^136
  uint64_t UC;     // 1 - cos b at 2^78: u C
  uint64_t BUS;    // b - sin b at 2^88: |b| u S
  uint64_t BNegative;
};

TTablePoint TablePoint(TUint128 F) {
  constexpr int32_t kStepShift = 128 - kTableStepBits;
  const auto J = static_cast<size_t>((F + (static_cast<TUint128>(1) << (kStepShift - 1))) >> kStepShift);
  const TUint128 Difference = F - (static_cast<TUint128>(J) << kStepShift);  // two's complement
  TTablePoint T;
  T.BNegative = High(Difference) >> 63;
  const TUint128 BMask = WideMask(T.BNegative);
  // |d| * 2^128, at most 2^(kStepShift - 1): shifted to bit 127, b * 2^136.
  const TUint128 D = (Difference ^ BMask) - BMask;
  T.B = MulHigh(D << (127 - (kStepShift - 1)), kHalfPi);
  const uint64_t D72 = High(D << (72 + 64 - 128));  // |d| * 2^72
  const uint64_t U = ProductShifted(D72, D72, 2 * 72 - kUScale);
  const uint64_t U2 = ProductShifted(U, U, 2 * kUScale - 96);  // u^2 * 2^96
  const uint64_t C = kCos1 - ProductShifted(U, kCos2, kUScale + 64 - kCosScale) + ProductShifted(U2, kCos3, 96 + 68 - kCosScale);
  const uint64_t S = kSin1 - ProductShifted(U, kSin2, kUScale + 67 - kSinScale) + ProductShifted(U2, kSin3, 96 + 71 - kSinScale);
  // The tails without P and Q, so that Combine has one product each; in
  // 64 bits they keep 57 bits and more, far more than the 2^-18 they weigh.
  T.UC = ProductShifted(U, C, kUScale + kCosScale - 78);
  T.BUS = ProductShifted(ProductShifted(High(T.B), U, 64), S, kSinScale);  // |b| * 2^72, then * u, then * S
  const TSinCosEntry& Entry = kSinCosTable[J];
  T.SinA = Fixed(Entry.Sin);
  T.CosA = Fixed(Entry.Cos);
  return T;
}

// P cos b + Q sin b with (P, Q) = (sin a, cos a) or (cos a, sin a), the sign
// of the cross term from b's and the function's; all terms at 2^-126.
TWide Combine(const TTablePoint& T, uint64_t Cosine) {
  const TUint128 CosMask = WideMask(Cosine);
  const TUint128 P = (T.SinA & ~CosMask) | (T.CosA & CosMask);
  const TUint128 Q = (T.CosA & ~CosMask) | (T.SinA & CosMask);
  const TUint128 QB = MulHigh(Q, T.B);                                  // Q b * 2^135
  const TUint128 PTail = MulHigh64(P, T.UC);                            // P (1 - cos b) * 2^141
  const TUint128 QTail = MulHigh64(Q, T.BUS);                           // Q (b - sin b) * 2^151
  const TUint128 Base = (P >> 1) - (PTail >> (141 - 126));
  const TUint128 CrossMask = WideMask(T.BNegative ^ Cosine);
  const TUint128 Cross = (((QB >> (135 - 126)) - (QTail >> (151 - 126))) ^ CrossMask) - CrossMask;
  return Normalize(Base + Cross, 1);
}

// |x| >= 0.5 as (4n + Quadrant + f) quarter turns with |f| <= 1/2; f to 190
// bits: |f| * 2^254 = Top * 2^192 + Rest * 2^64 (Top has 62 bits). Negative:
// f < 0. The sign of x is folded in.
struct TQuarterTurns {
  int32_t Quadrant = 0;
  bool Negative = false;
  uint64_t Top = 0;
  TUint128 Rest = 0;
};

TQuarterTurns QuarterTurns(TExtendedBits X) {
  // |x| = m * 2^P. The bits of 2/pi before b(P-1) (b1 the first after the
  // point) give whole multiples of four quarter turns; the window's product
  // has the quarter turns in its top two bits and 254 fraction bits below.
  const int32_t Power = (X.SignExponent & kExponentMask) - kExponentBias - 63;
  const TWords P = MultiplyWindow(X.Significand, Window(Power - 1 + kTablePaddingBits - 1));
  TQuarterTurns T;
  T.Quadrant = static_cast<int32_t>(P[0] >> 62);
  // The last word lies below 2^-190 of a quarter turn, far under the 2^-80
  // that the nearest multiple can come.
  constexpr uint64_t kFractionMask = (1ull << 62) - 1;
  T.Top = P[0] & kFractionMask;
  T.Rest = (static_cast<TUint128>(P[1]) << 64) | P[2];
  // Rounded up to the next quarter turn: f < 0, and |f| = 2^254 - f, the
  // negation of the 192 bits kept to 190. Masks, not branches: the case is a
  // coin toss for the predictor.
  const uint64_t Up = T.Top >> 61;
  const uint64_t Mask = 0 - Up;
  const TUint128 RestMask = WideMask(Up);
  T.Quadrant = static_cast<int32_t>((static_cast<uint64_t>(T.Quadrant) + Up) & 3);
  const uint64_t Borrow = Up & static_cast<uint64_t>(T.Rest == 0);
  T.Rest = (T.Rest ^ RestMask) - RestMask;
  T.Top = ((T.Top ^ Mask) + Borrow) & kFractionMask;
  // x = -|x|: the quarter turns and f change sign.
  const uint64_t Minus = static_cast<uint64_t>(X.SignExponent >> 15);
  T.Quadrant = static_cast<int32_t>((static_cast<uint64_t>(T.Quadrant) ^ (0 - Minus)) + Minus) & 3;
  T.Negative = (Up ^ Minus) != 0;
  return T;
}

// f pi/2 normalized, whatever the size of f.
TWide Radians(const TQuarterTurns& T) {
  // f * 2^-254 with its leading bit at 2^(1 - Shift); Top has at least two
  // leading zeros, so the shifts below never reach 64.
  if (T.Top != 0) {
    const int32_t Shift = __builtin_clzll(T.Top);
    const TUint128 Fraction =
        (((static_cast<TUint128>(T.Top) << 64) | High(T.Rest)) << Shift) | (Low(T.Rest) >> (64 - Shift));
    return Multiply({Fraction, 1 - Shift}, TWide{kHalfPi, 0});
  }
  if (T.Rest == 0) return {};  // x a multiple of pi/2: only 0 is, which never comes here
  const int32_t Shift = LeadingZeros(T.Rest);
  return Multiply({T.Rest << Shift, 1 - 64 - Shift}, TWide{kHalfPi, 0});
}

// Below 2^-12 (biased) the small kernel takes x itself; below 0.5 the table
// kernel takes x * 2/pi; above, f from the reduction, the small kernel when
// f < 2^-12 (Top below 2^50).
constexpr int32_t kSmallBiased = kExponentBias - 12;
constexpr uint64_t kSmallTop = 1ull << 50;

// The native code stores x with fstp tbyte and loads the result with fld
// tbyte right after the call: each side reads the other's store at once, and
// a load the processor cannot serve from one store waits for the store to
// reach the cache. So x is read as two 8-byte loads inside its 10 bytes, and
// the result is written as one 16-byte store (the slot has the room).
TExtendedBits ReadSlot(const uint8_t* Slot) {
  TExtendedBits X;
  uint64_t Upper;
  std::memcpy(&X.Significand, Slot, 8);
  std::memcpy(&Upper, Slot + 2, 8);
  X.SignExponent = static_cast<uint16_t>(Upper >> 48);
  return X;
}

void WriteSlot(uint8_t* Slot, const TExtendedBits& X) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Slot),
                   _mm_set_epi64x(static_cast<long long>(X.SignExponent), static_cast<long long>(X.Significand)));
}

}  // namespace

bool IsFiniteNormal(TExtendedBits X) {
  const int32_t Biased = X.SignExponent & kExponentMask;
  return Biased != 0 && Biased != kExponentMask && (X.Significand & kIntegerBit) != 0;
}

TReducedArgument ReduceByQuarterTurns(TExtendedBits X) {
  TReducedArgument R;
  const int32_t Biased = X.SignExponent & kExponentMask;
  if (Biased < kHalfBiased) {
    R.Mantissa = static_cast<TUint128>(X.Significand) << 64;
    R.Exponent = Biased - kExponentBias;
    R.Negative = (X.SignExponent & kSignBit) != 0;
    return R;
  }
  const TQuarterTurns T = QuarterTurns(X);
  const TWide Reduced = Radians(T);
  R.Mantissa = Reduced.Mantissa;
  R.Exponent = Reduced.Exponent;
  R.Negative = T.Negative;
  R.Quadrant = T.Quadrant;
  return R;
}

void EvaluateTrig(TTrigFunction Function, TExtendedBits X, TExtendedBits& Result, TExtendedBits& Second) {
  const int32_t Biased = X.SignExponent & kExponentMask;
  int32_t Quadrant = 0;
  bool RNegative = (X.SignExponent & kSignBit) != 0;
  TUint128 Turns = 0;  // f * 2^128 for the table kernel; 0: the small kernel
  TWide Small;
  if (Biased < kSmallBiased) {
    Small = {static_cast<TUint128>(X.Significand) << 64, Biased - kExponentBias};
  } else if (Biased < kHalfBiased) {
    // x * 2^128 loses no bit: the significand moves right by at most 12.
    const TUint128 Magnitude = (static_cast<TUint128>(X.Significand) << 64) >> (kHalfBiased - Biased);
    Turns = MulHigh(Magnitude, kTwoOverPi128);
  } else {
    // The table kernel needs only the top 128 bits of the fraction: f' from
    // the window's product, rounded to the nearest quarter turn by a 128-bit
    // negation (QuarterTurns keeps 190 bits, for the small kernel alone).
    const int32_t Power = Biased - kExponentBias - 63;
    const TWords P = MultiplyWindow(X.Significand, Window(Power - 1 + kTablePaddingBits - 1));
    const TUint128 Fraction = (static_cast<TUint128>((P[0] << 2) | (P[1] >> 62)) << 64) | ((P[1] << 2) | (P[2] >> 62));
    const uint64_t Up = High(Fraction) >> 63;
    const TUint128 Near = (Fraction ^ WideMask(Up)) - WideMask(Up);  // |f| * 2^128
    if (Near >= static_cast<TUint128>(kSmallTop) << 66) {
      const uint64_t Minus = static_cast<uint64_t>(X.SignExponent >> 15);
      const uint64_t Turned = ((P[0] >> 62) + Up) & 3;
      Quadrant = static_cast<int32_t>(((Turned ^ (0 - Minus)) + Minus) & 3);
      RNegative = (Up ^ Minus) != 0;
      Turns = Near;
    } else {
      const TQuarterTurns T = QuarterTurns(X);
      Quadrant = T.Quadrant;
      RNegative = T.Negative;
      if (T.Top >= kSmallTop) {
        Turns = (((static_cast<TUint128>(T.Top) << 64) | High(T.Rest)) << 2) | (Low(T.Rest) >> 62);
      } else {
        Small = Radians(T);
      }
    }
  }
  // |sin r| or cos r: the table kernel for all but tiny r.
  const bool Table = Turns != 0;
  const TTablePoint Point = Table ? TablePoint(Turns) : TTablePoint{};
  const TSinCos Tiny = Table ? TSinCos{} : SmallKernel(Small);
  const auto Kernel = [&](uint64_t Cosine) -> TWide {
    if (Table) return Combine(Point, Cosine);
    return Cosine != 0 ? Tiny.Cos : Tiny.Sin;
  };
  const auto Odd = static_cast<uint64_t>(Quadrant & 1);
  const auto Upper = static_cast<uint64_t>((Quadrant >> 1) & 1);
  const auto Minus = static_cast<uint64_t>(RNegative);  // the sign of r, and of sin r
  // sin x by quadrant: sin r, cos r, -sin r, -cos r; cos x: cos r, -sin r,
  // -cos r, sin r. The signs as bits, not branches.
  const auto SinX = [&] { return Round(Kernel(Odd), (Upper ^ (Minus & (Odd ^ 1))) != 0); };
  const auto CosX = [&] { return Round(Kernel(Odd ^ 1), (Odd ^ Upper ^ (Minus & Odd)) != 0); };
  // tan x: sin r / cos r in even quadrants, -cos r / sin r in odd ones; cot x the reciprocal.
  const auto Quotient = [&](bool SineOverCosine) {
    const TWide SinR = Kernel(0);
    const TWide CosR = Kernel(1);
    const TWide& A = SineOverCosine ? SinR : CosR;
    const TWide& B = SineOverCosine ? CosR : SinR;
    const bool Negative = (Minus ^ Odd) != 0;
    return B.Mantissa == 0 ? Infinity(Negative) : Round(Divide(A, B), Negative);
  };
  switch (Function) {
    case TTrigFunction::Sin:
      Result = SinX();
      return;
    case TTrigFunction::Cos:
      Result = CosX();
      return;
    case TTrigFunction::Tan:
      Result = Quotient(Odd == 0);
      return;
    case TTrigFunction::Cot:
      Result = Quotient(Odd != 0);
      return;
    case TTrigFunction::SinCos:
      Result = SinX();
      Second = CosX();
      return;
  }
}

int32_t TrigForNativeCode(uint8_t* Slot, int32_t Function) {
  const TExtendedBits X = ReadSlot(Slot);
  if (!IsFiniteNormal(X) || Function < 0 || Function > static_cast<int32_t>(TTrigFunction::SinCos)) return 1;
  TExtendedBits Result;
  TExtendedBits Second;
  EvaluateTrig(static_cast<TTrigFunction>(Function), X, Result, Second);
  WriteSlot(Slot, Result);
  if (Function == static_cast<int32_t>(TTrigFunction::SinCos)) WriteSlot(Slot + 16, Second);
  return 0;
}

}  // namespace quorix
