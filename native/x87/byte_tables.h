// Machine code byte tables joined at compile time: a template or body made of
// a shared head and its own tail keeps its bytes exactly, with the head
// written once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorix {

template <size_t N, size_t M>
constexpr std::array<uint8_t, N + M> Join(const std::array<uint8_t, N>& Head, const std::array<uint8_t, M>& Tail) {
  std::array<uint8_t, N + M> Result{};
  for (size_t I = 0; I < N; ++I) Result[I] = Head[I];
  for (size_t I = 0; I < M; ++I) Result[N + I] = Tail[I];
  return Result;
}

// The first Count bytes.
template <size_t Count, size_t N>
constexpr std::array<uint8_t, Count> Take(const std::array<uint8_t, N>& Bytes) {
  static_assert(Count <= N);
  std::array<uint8_t, Count> Result{};
  for (size_t I = 0; I < Count; ++I) Result[I] = Bytes[I];
  return Result;
}

}  // namespace quorix
