// PLACEHOLDER until the platform lands.
#include "platform/classes.h"
TStringList::TStringList(std::initializer_list<std::string> L) : Lines_(L) {}
int32_t TStringList::Add(std::string L) { Lines_.push_back(std::move(L)); return Count() - 1; }
void TStringList::Insert(int32_t I, std::string L) { Lines_.insert(Lines_.begin() + I, std::move(L)); }
void TStringList::Delete(int32_t I) { Lines_.erase(Lines_.begin() + I); }
void TStringList::Clear() { Lines_.clear(); }
const std::string& TStringList::operator[](int32_t I) const { return Lines_.at(static_cast<size_t>(I)); }
std::string& TStringList::operator[](int32_t I) { return Lines_.at(static_cast<size_t>(I)); }
int32_t TStringList::IndexOf(std::string_view) const { return -1; }
void TStringList::Assign(const TStringList& S) { Lines_ = S.Lines_; }
std::string TStringList::Text() const { return {}; }
void TPersistent::DefineProperties(TFiler&) {}
TComponent::TComponent(TComponent* Owner) : Owner_(Owner) { if (Owner) Owner->Components_.push_back(this); }
TComponent::~TComponent() {}
TComponent* TComponent::Components(int32_t I) const { return Components_.at(static_cast<size_t>(I)); }
void TComponent::WriteProperties(TWriter&) {}
bool TComponent::ReadProperty(const std::string&, TReader&) { return false; }
void TWriter::DefineProperty(const std::string&, TReaderProc, TWriterProc, bool) {}
void TWriter::WritePropName(std::string_view) {}
void TWriter::WriteString(std::string_view) {}
void TWriter::WriteDefinedProperties(TPersistent&, std::string_view) {}
void TWriter::WriteStringListProperty(std::string_view, const TStringList&) {}
void TReader::DefineProperty(const std::string&, TReaderProc, TWriterProc, bool) {}
std::string TReader::ReadString() { return {}; }
void TReader::ReadDefinedProperty(TPersistent&, const std::string&) {}
void TReader::ReadStringList(TStringList&) {}
