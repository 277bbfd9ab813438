// PLACEHOLDER until constants land.
#include "quorix/constants.h"
#include "quorix/quorix.h"
// The bodies do nothing: adding, assigning and streaming leave the list unchanged, so Count()
// stays 0.
TConstantsList::TConstantsList(TComponent*) {}
TConstantsList::~TConstantsList() = default;
// Null for every index, with no range check, so a caller must test the result.
TConstant* TConstantsList::GetConstant(int32_t) const { return nullptr; }
void TConstantsList::Add(std::string_view, std::string_view, const Extended&) {}
void TConstantsList::Assign(const TConstantsList&) {}
void TConstantsList::DefineProperties(TFiler&) {}
void TConstantsList::ReadItems(TReader&) {}
void TConstantsList::WriteItems(TWriter&) const {}
// Runs inside the TQuorix constructor, after the built-in functions are registered.
void AddBuiltinConstants(TQuorix&) {}
void TQuorix::AddConstant(std::string_view, std::string_view, const Extended&) {}
void TQuorix::SortConstants() {}
