// String lists, components with owners, and the binary form stream.
#include "platform/classes.h"

#include <algorithm>
#include <cstring>

namespace quorix {

namespace {

// Shared by every index check in this file. It does not return, so callers can use the index right
// after the test.
[[noreturn]] void ListIndexError(int32_t Index) {
  throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

[[noreturn]] void ReadError(const std::string& What) { throw EReadError("Stream read error: " + What); }

// The array holds five bytes with its terminating zero, so the size is given apart and only the
// four letters are written and compared.
constexpr char kSignature[] = "TPF0";
constexpr size_t kSignatureSize = 4;
constexpr size_t kExtendedSize = 10;  // the x87 bytes of a long double
constexpr size_t kShortStringMax = 255;

// Names carry a one-byte length; refused before anything of the value is written.
void CheckName(std::string_view Text) {
  if (Text.size() > kShortStringMax) {
    // Only the first 32 characters are quoted, which keeps the message short however long the
    // refused name is.
    throw EWriteError("Stream write error: name longer than 255 characters: " + std::string(Text.substr(0, 32)) +
                      "...");
  }
}

// Puts a member back to its former value when a scope ends, also by an exception.
template <typename T>
class TRestore {
 public:
  // Copies the value on entry, so the member must outlive this object. The destructor moves the
  // copy back, which is why copying the guard itself is forbidden: two guards would restore twice.
  explicit TRestore(T& Member) : Member_(Member), Saved_(Member) {}
  ~TRestore() { Member_ = std::move(Saved_); }
  TRestore(const TRestore&) = delete;
  TRestore& operator=(const TRestore&) = delete;

 private:
  T& Member_;
  T Saved_;
};

}  // namespace

// ---------------------------------------------------------------- TStringList

TStringList::TStringList(std::initializer_list<std::string> Lines) : Lines_(Lines) {}

// The new line is last, so its index is the count after the push minus one: 0 for the first line.
int32_t TStringList::Add(std::string Line) {
  Lines_.push_back(std::move(Line));
  return Count() - 1;
}

void TStringList::Insert(int32_t Index, std::string Line) {
  // Count() itself is a valid place: it appends.
  if (Index < 0 || Index > Count()) ListIndexError(Index);
  Lines_.insert(Lines_.begin() + Index, std::move(Line));
}

void TStringList::Delete(int32_t Index) {
  // Unlike Insert, Count() is refused here, because there is no line at that place to erase. On an
  // empty list every index raises.
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  Lines_.erase(Lines_.begin() + Index);
}

void TStringList::Clear() { Lines_.clear(); }

const std::string& TStringList::operator[](int32_t Index) const {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  return Lines_[static_cast<size_t>(Index)];
}

std::string& TStringList::operator[](int32_t Index) {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  return Lines_[static_cast<size_t>(Index)];
}

// Linear search from the front; with duplicate lines the first one's index is returned.
int32_t TStringList::IndexOf(std::string_view Line) const {
  const auto Found = std::find(Lines_.begin(), Lines_.end(), Line);
  return Found == Lines_.end() ? -1 : static_cast<int32_t>(Found - Lines_.begin());
}

void TStringList::Assign(const TStringList& Source) {
  if (&Source != this) Lines_ = Source.Lines_;
}

// The last line gets its line end too: "a" and "b" give "a\r\nb\r\n", and an empty list gives an
// empty string.
std::string TStringList::Text() const {
  std::string Result;
  for (const std::string& Line : Lines_) {
    Result += Line;
    Result += "\r\n";
  }
  return Result;
}

// ------------------------------------------------------ TPersistent, TComponent

void TPersistent::DefineProperties(TFiler&) {}

TComponent::TComponent(TComponent* Owner) : Owner_(Owner) {
  // The owner keeps a plain pointer and later calls delete on it, so a component with an owner
  // must be created with new. Registration order is the order Components(Index) shows.
  if (Owner_ != nullptr) Owner_->Components_.push_back(this);
}

TComponent::~TComponent() {
  // Last first; each one is taken off the list before it is destroyed, so its
  // own destructor does not look for itself here.
  while (!Components_.empty()) {
    TComponent* Owned = Components_.back();
    Components_.pop_back();
    Owned->Owner_ = nullptr;
    delete Owned;
  }
  // Reached with an owner only when the component is destroyed before it; leaving the owner's list
  // keeps the owner from deleting it a second time.
  if (Owner_ != nullptr) {
    auto& Siblings = Owner_->Components_;
    const auto Me = std::find(Siblings.begin(), Siblings.end(), this);
    if (Me != Siblings.end()) Siblings.erase(Me);
  }
}

TComponent* TComponent::Components(int32_t Index) const {
  if (Index < 0 || Index >= ComponentCount()) ListIndexError(Index);
  return Components_[static_cast<size_t>(Index)];
}

void TComponent::WriteProperties(TWriter&) {}

// The base class knows no property. An override returns true after consuming the value; false
// makes ReadComponentData raise.
bool TComponent::ReadProperty(const std::string&, TReader&) { return false; }

// --------------------------------------------------------------------- TWriter

void TWriter::DefineProperty(const std::string& Name, TReaderProc, TWriterProc WriteData, bool HasData) {
  // Without data or a writing procedure nothing is written, not even the name, since a name with
  // no value after it would break the stream's name and value pairs.
  if (!HasData || !WriteData) return;
  WritePropName(Name);
  WriteData(*this);
}

void TWriter::WriteSignature() { Out_.insert(Out_.end(), kSignature, kSignature + kSignatureSize); }

void TWriter::WriteStr(std::string_view Text) {
  // Checked before the length byte goes out, so a refused name adds nothing to the output and the
  // cast below cannot lose bits.
  CheckName(Text);
  Byte(static_cast<uint8_t>(Text.size()));
  Out_.insert(Out_.end(), Text.begin(), Text.end());
}

// The 255 limit applies to the joined path: with prefix "Constants." the name itself may have at
// most 245 characters.
void TWriter::WritePropName(std::string_view Name) { WriteStr(Prefix_ + std::string(Name)); }

void TWriter::WriteListBegin() { Byte(static_cast<uint8_t>(TValueType::vaList)); }

void TWriter::WriteListEnd() { Byte(static_cast<uint8_t>(TValueType::vaNull)); }

void TWriter::WriteString(std::string_view Text) {
  // 255 characters still take the one-byte length. 256 take the long form, whose length bytes are
  // 00 01 00 00, lowest first.
  if (Text.size() <= kShortStringMax) {
    Byte(static_cast<uint8_t>(TValueType::vaString));
    Byte(static_cast<uint8_t>(Text.size()));
  } else {
    if (Text.size() > INT32_MAX) throw EWriteError("Stream write error: string too long");
    Byte(static_cast<uint8_t>(TValueType::vaLString));
    const auto Length = static_cast<uint32_t>(Text.size());
    for (int Shift = 0; Shift < 32; Shift += 8) Byte(static_cast<uint8_t>(Length >> Shift));
  }
  Out_.insert(Out_.end(), Text.begin(), Text.end());
}

void TWriter::WriteFloat(long double Value) {
  static_assert(sizeof(long double) >= kExtendedSize, "long double must be the x87 extended format");
  uint8_t Bytes[sizeof(long double)] = {};
  // The whole object is copied, but only its first ten bytes are stored; the rest of a long double
  // is padding and carries no value.
  std::memcpy(Bytes, &Value, sizeof Value);
  Byte(static_cast<uint8_t>(TValueType::vaExtended));
  Out_.insert(Out_.end(), Bytes, Bytes + kExtendedSize);
}

// Picks the narrowest type that holds the value: -128 fits vaInt8, while 200 is above INT8_MAX and
// is stored as vaInt16 with the bytes C8 00.
void TWriter::WriteInteger(int32_t Value) {
  const auto Bits = static_cast<uint32_t>(Value);
  int Size = 4;
  TValueType Type = TValueType::vaInt32;
  if (Value >= INT8_MIN && Value <= INT8_MAX) {
    Size = 1;
    Type = TValueType::vaInt8;
  } else if (Value >= INT16_MIN && Value <= INT16_MAX) {
    Size = 2;
    Type = TValueType::vaInt16;
  }
  Byte(static_cast<uint8_t>(Type));
  // Lowest byte first. Shifting the unsigned copy gives the two's complement bytes of negative
  // values, so -2 as vaInt8 is FE.
  for (int I = 0; I < Size; ++I) Byte(static_cast<uint8_t>(Bits >> (8 * I)));
}

void TWriter::WriteBoolean(bool Value) {
  Byte(static_cast<uint8_t>(Value ? TValueType::vaTrue : TValueType::vaFalse));
}

void TWriter::WriteIdent(std::string_view Ident) {
  // WriteStr checks again, but only after the type byte; testing here keeps a refused identifier
  // from leaving a lone type byte in the output.
  CheckName(Ident);
  Byte(static_cast<uint8_t>(TValueType::vaIdent));
  WriteStr(Ident);
}

void TWriter::WriteDefinedProperties(TPersistent& Instance, std::string_view Prefix) {
  // The prefix grows with nesting, so a sub-object written inside another gets both path parts.
  // The guard cuts it back on return, also when DefineProperties throws.
  TRestore<std::string> KeepPrefix(Prefix_);
  Prefix_ += std::string(Prefix) + ".";
  Instance.DefineProperties(*this);
}

void TWriter::WriteStringListProperty(std::string_view Name, const TStringList& Lines) {
  // An empty list is not stored at all; reading then leaves the list as it is.
  if (Lines.Count() == 0) return;
  WritePropName(std::string(Name) + ".Strings");
  WriteListBegin();
  for (int32_t I = 0; I < Lines.Count(); ++I) WriteString(Lines[I]);
  WriteListEnd();
}

// --------------------------------------------------------------------- TReader

void TReader::Need(size_t Count) const {
  // Pos_ never passes Size_, because each advance follows a check, so the subtraction cannot wrap.
  // Adding Count to Pos_ instead could overflow for a huge Count.
  if (Size_ - Pos_ < Count) ReadError("unexpected end of data");
}

uint8_t TReader::Byte() {
  Need(1);
  return Data_[Pos_++];
}

void TReader::Expected(std::string_view What, size_t Offset) const {
  ReadError(std::string(What) + " expected at offset " + std::to_string(Offset));
}

void TReader::DefineProperty(const std::string& Name, TReaderProc ReadData, TWriterProc, bool) {
  // DefineProperties offers all its pseudo-properties in turn; only the first one with the wanted
  // name is read. An empty Wanted_ means that no such lookup is running.
  if (Found_ || Wanted_.empty() || Name != Wanted_ || !ReadData) return;
  // Set before the call, which may itself use ReadDefinedProperty; that saves and restores both
  // lookup fields, so this mark survives.
  Found_ = true;
  ReadData(*this);
}

void TReader::ReadSignature() {
  Need(kSignatureSize);
  if (std::memcmp(Data_ + Pos_, kSignature, kSignatureSize) != 0) {
    ReadError("invalid stream format (signature TPF0 expected)");
  }
  Pos_ += kSignatureSize;
}

std::string TReader::ReadStr() {
  // A plain length byte with no type byte before it, the counterpart of WriteStr. Length 0 gives
  // an empty string.
  const size_t Length = Byte();
  Need(Length);
  std::string Text(reinterpret_cast<const char*>(Data_ + Pos_), Length);
  Pos_ += Length;
  return Text;
}

std::string TReader::ReadPropName() {
  PropName_ = ReadStr();
  return PropName_;
}

// Does not move Pos_, so the read that follows still finds its type byte. At the end of the data
// it raises instead of returning a value.
TValueType TReader::NextValue() const {
  Need(1);
  return static_cast<TValueType>(Data_[Pos_]);
}

bool TReader::EndOfList() const { return NextValue() == TValueType::vaNull; }

void TReader::ReadListBegin() {
  // Taken before Byte() advances, so that the message points at the offending type byte. The other
  // typed reads do the same.
  const size_t Offset = Pos_;
  if (Byte() != static_cast<uint8_t>(TValueType::vaList)) Expected("list begin", Offset);
}

void TReader::ReadListEnd() {
  const size_t Offset = Pos_;
  if (Byte() != static_cast<uint8_t>(TValueType::vaNull)) Expected("list end", Offset);
}

std::string TReader::ReadString() {
  const size_t Offset = Pos_;
  const auto Type = static_cast<TValueType>(Byte());
  size_t Length = 0;
  if (Type == TValueType::vaString) {
    Length = Byte();
  } else if (Type == TValueType::vaLString) {
    Need(4);
    // Lowest byte first, as WriteString stores it: 2C 01 00 00 gives 0x2C + 0x100 = 300.
    for (int I = 0; I < 4; ++I) Length |= static_cast<size_t>(Data_[Pos_ + static_cast<size_t>(I)]) << (8 * I);
    Pos_ += 4;
  } else {
    Expected("string", Offset);
  }
  // Checked before anything is allocated: a corrupt length must not ask for gigabytes.
  Need(Length);
  std::string Text(reinterpret_cast<const char*>(Data_ + Pos_), Length);
  Pos_ += Length;
  return Text;
}

long double TReader::ReadFloat() {
  const size_t Offset = Pos_;
  // Only peeked at, because ReadInteger must read the type byte itself. For a float, the increment
  // further down steps over it.
  const auto Type = NextValue();
  if (Type == TValueType::vaInt8 || Type == TValueType::vaInt16 || Type == TValueType::vaInt32) {
    return ReadInteger();  // the library accepts an integer where a float is read
  }
  if (Type != TValueType::vaExtended) Expected("float", Offset);
  ++Pos_;
  Need(kExtendedSize);
  // The copy below fills only ten bytes; starting from zero gives the variable a value before part
  // of it is overwritten.
  long double Value = 0;
  std::memcpy(&Value, Data_ + Pos_, kExtendedSize);
  Pos_ += kExtendedSize;
  return Value;
}

int32_t TReader::ReadInteger() {
  const size_t Offset = Pos_;
  size_t Size = 0;
  switch (static_cast<TValueType>(Byte())) {
    case TValueType::vaInt8: Size = 1; break;
    case TValueType::vaInt16: Size = 2; break;
    case TValueType::vaInt32: Size = 4; break;
    // Expected does not return, so Size is 1, 2 or 4 from here on and the sign bit shift below is
    // in range.
    default: Expected("integer", Offset);
  }
  Need(Size);
  uint32_t Bits = 0;
  for (size_t I = 0; I < Size; ++I) Bits |= static_cast<uint32_t>(Data_[Pos_ + I]) << (8 * I);
  Pos_ += Size;
  // Sign-extend from the stored width.
  const uint32_t SignBit = 1u << (8 * Size - 1);
  // For the vaInt8 byte FE, SignBit is 0x80 and the mask is 0xFFFFFF00, so Bits becomes
  // 0xFFFFFFFE, which is -2. Four stored bytes already fill the word.
  if (Size < 4 && (Bits & SignBit) != 0) Bits |= ~((SignBit << 1) - 1);
  return static_cast<int32_t>(Bits);
}

bool TReader::ReadBoolean() {
  const size_t Offset = Pos_;
  const auto Type = static_cast<TValueType>(Byte());
  if (Type != TValueType::vaTrue && Type != TValueType::vaFalse) Expected("boolean", Offset);
  return Type == TValueType::vaTrue;
}

std::string TReader::ReadIdent() {
  const size_t Offset = Pos_;
  switch (static_cast<TValueType>(Byte())) {
    case TValueType::vaIdent: return ReadStr();
    // The two boolean values have type bytes of their own and no text after them, so their names
    // are supplied here.
    case TValueType::vaFalse: return "False";
    case TValueType::vaTrue: return "True";
    default: Expected("identifier", Offset);
  }
}

void TReader::SkipValue() {
  // Iterative, so that deeply nested lists in corrupt data cannot exhaust the stack.
  size_t OpenLists = 0;
  // Each pass consumes one item, and the loop ends once no list is open. A single value takes one
  // pass; the bytes 1, 2, 5, 0 take three: open a list, skip a vaInt8, close the list.
  do {
    const size_t Offset = Pos_;
    const auto Type = static_cast<TValueType>(Byte());
    switch (Type) {
      case TValueType::vaNull:
        if (OpenLists == 0) Expected("value", Offset);
        --OpenLists;
        break;
      case TValueType::vaList: ++OpenLists; break;
      case TValueType::vaInt8: Need(1); Pos_ += 1; break;
      case TValueType::vaInt16: Need(2); Pos_ += 2; break;
      case TValueType::vaInt32: Need(4); Pos_ += 4; break;
      case TValueType::vaExtended: Need(kExtendedSize); Pos_ += kExtendedSize; break;
      case TValueType::vaString:
      case TValueType::vaLString:
        // Steps back because ReadString reads the type byte itself to choose between the two
        // length forms.
        --Pos_;
        ReadString();
        break;
      case TValueType::vaIdent: ReadStr(); break;
      case TValueType::vaFalse:
      case TValueType::vaTrue: break;
      default:
        ReadError("unknown value type " + std::to_string(static_cast<unsigned>(Type)) + " at offset " +
                  std::to_string(Offset));
    }
  } while (OpenLists > 0);
}

void TReader::ReadDefinedProperty(TPersistent& Instance, const std::string& Name) {
  // Both fields are put back on leaving, so a lookup inside another one's ReadData does not
  // disturb the outer one.
  TRestore<std::string> KeepWanted(Wanted_);
  TRestore<bool> KeepFound(Found_);
  // Compared with the bare name passed to DefineProperty, so the caller gives "Items", without the
  // path before it.
  Wanted_ = Name;
  Found_ = false;
  Instance.DefineProperties(*this);
  if (!Found_) {
    // Name the property as it stands in the stream ("Constants.Items") when known.
    const bool Dotted = PropName_.size() > Name.size() && PropName_.ends_with("." + Name);
    throw EReadError("Property " + (Dotted ? PropName_ : Name) + " does not exist");
  }
}

void TReader::ReadStringList(TStringList& Lines) {
  // Filled apart from Lines, so an error halfway through the list leaves the caller's lines as
  // they were.
  TStringList Read;
  ReadListBegin();
  while (!EndOfList()) Read.Add(ReadString());
  ReadListEnd();
  Lines.Assign(Read);
}

// ------------------------------------------------------------ component data

std::vector<uint8_t> WriteComponentData(TComponent& Component) {
  std::vector<uint8_t> Data;
  TWriter Writer(Data);
  Writer.WriteSignature();
  Writer.WriteStr(Component.ClassName());
  Writer.WriteStr(Component.Name);
  // Writes name and value pairs one after another with no count; the zero byte that follows is
  // what tells the reader to stop.
  Component.WriteProperties(Writer);
  Writer.WriteListEnd();  // end of the properties
  Writer.WriteListEnd();  // end of the (no) child components
  return Data;
}

namespace {
// Walks the whole stored form without applying anything, so that malformed or
// truncated data is refused before the first property changes the component.
void CheckComponentStructure(const std::vector<uint8_t>& Data) {
  TReader Reader(Data.data(), Data.size());
  Reader.ReadSignature();
  Reader.ReadStr();  // class name
  Reader.ReadStr();  // object name
  // The zero that ends the properties stands where the next name's length byte would be, so a
  // property name in the stream cannot be empty.
  while (!Reader.EndOfList()) {
    Reader.ReadPropName();
    Reader.SkipValue();
  }
  Reader.ReadListEnd();
  if (!Reader.EndOfList()) return;  // children: refused with their offset below
  Reader.ReadListEnd();
}
}  // namespace

void ReadComponentData(TComponent& Component, const std::vector<uint8_t>& Data) {
  // Uses a reader of its own, so the pass below starts again from the first byte.
  CheckComponentStructure(Data);
  TReader Reader(Data.data(), Data.size());
  Reader.ReadSignature();
  const size_t ClassOffset = Reader.Position();
  const std::string Class = Reader.ReadStr();
  if (Class != Component.ClassName()) {
    ReadError("class " + Component.ClassName() + " expected at offset " + std::to_string(ClassOffset) + ", found " +
              Class);
  }
  Component.Name = Reader.ReadStr();
  while (!Reader.EndOfList()) {
    const std::string PropName = Reader.ReadPropName();
    // ReadProperty must consume exactly the value, because the next byte is taken as the length of
    // another name or as the end of the list.
    if (!Component.ReadProperty(PropName, Reader)) throw EReadError("Property " + PropName + " does not exist");
  }
  Reader.ReadListEnd();
  const size_t ChildrenOffset = Reader.Position();
  if (!Reader.EndOfList()) ReadError("child components are not supported (offset " + std::to_string(ChildrenOffset) + ")");
  Reader.ReadListEnd();
  if (!Reader.AtEnd()) ReadError("unexpected data after the component at offset " + std::to_string(Reader.Position()));
}

}  // namespace quorix
