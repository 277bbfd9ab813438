// Stand-in for the desktop class library's classes unit: string lists,
// components with owners, persistent objects and the binary form stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sysutils.h"

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

// Ordered lines. Indexes outside 0..Count()-1 raise EListError.
class TStringList {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> Lines);
  virtual ~TStringList() = default;

  int32_t Add(std::string Line);  // returns the new line's index
  void Insert(int32_t Index, std::string Line);
  void Delete(int32_t Index);
  void Clear();
  int32_t Count() const { return static_cast<int32_t>(Lines_.size()); }
  const std::string& operator[](int32_t Index) const;
  std::string& operator[](int32_t Index);
  int32_t IndexOf(std::string_view Line) const;  // exact comparison, -1 when absent
  void Assign(const TStringList& Source);
  // Lines joined, each followed by "\r\n".
  std::string Text() const;

 private:
  std::vector<std::string> Lines_;
};

class TFiler;
class TReader;
class TWriter;

// Objects that are published as properties and streamed with their owner.
class TPersistent {
 public:
  virtual ~TPersistent() = default;
  // Registers pseudo-properties with the filer (TFiler::DefineProperty).
  virtual void DefineProperties(TFiler& Filer);
};

// A component has a name and an owner; the owner destroys the components it
// owns when it is destroyed itself. A component without owner belongs to
// whoever created it.
class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* Owner);
  ~TComponent() override;  // destroys owned components, then leaves the owner
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  std::string Name;
  TComponent* Owner() const { return Owner_; }
  int32_t ComponentCount() const { return static_cast<int32_t>(Components_.size()); }
  TComponent* Components(int32_t Index) const;

  virtual std::string ClassName() const { return "TComponent"; }
  // Streaming of published properties, in their published order.
  virtual void WriteProperties(TWriter& Writer);
  // Reads the property whose (full, dotted) name the reader has just read.
  // Returns false for a name the component does not know.
  virtual bool ReadProperty(const std::string& PropName, TReader& Reader);

 private:
  TComponent* Owner_ = nullptr;
  std::vector<TComponent*> Components_;
};

// Value type bytes of the binary form stream.
enum class TValueType : uint8_t {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaLString = 12,
};

// Base of reader and writer: lets a persistent object define pseudo-properties.
class TFiler {
 public:
  using TReaderProc = std::function<void(TReader&)>;
  using TWriterProc = std::function<void(TWriter&)>;
  virtual ~TFiler() = default;
  // Writer: when HasData, writes the property name (with the current path
  // prefix, e.g. "Constants.Items") and calls WriteData.
  // Reader: when Name is the property being read, calls ReadData.
  virtual void DefineProperty(const std::string& Name, TReaderProc ReadData, TWriterProc WriteData,
                              bool HasData) = 0;
};

// Writes the binary form stream into a byte vector.
class TWriter : public TFiler {
 public:
  explicit TWriter(std::vector<uint8_t>& Out) : Out_(Out) {}
  void DefineProperty(const std::string& Name, TReaderProc ReadData, TWriterProc WriteData,
                      bool HasData) override;

  void WriteSignature();                  // "TPF0"
  void WriteStr(std::string_view Text);   // length byte and characters, no type byte
  void WritePropName(std::string_view Name);  // the prefix path, then Name, as WriteStr
  void WriteListBegin();                  // 1
  void WriteListEnd();                    // 0
  void WriteString(std::string_view Text);  // 6 + length byte, or 12 + 4-byte length
  void WriteFloat(long double Value);      // 5 + 10 bytes
  void WriteInteger(int32_t Value);        // smallest of vaInt8/16/32
  void WriteBoolean(bool Value);           // vaTrue / vaFalse
  void WriteIdent(std::string_view Ident); // 7 + length byte
  // Writes the properties of a persistent sub-object under "Prefix.": calls its
  // DefineProperties with this writer while the path prefix is set.
  void WriteDefinedProperties(TPersistent& Instance, std::string_view Prefix);
  // "Prefix.Strings" followed by a list of the lines.
  void WriteStringListProperty(std::string_view Name, const TStringList& Lines);

 private:
  std::vector<uint8_t>& Out_;
  std::string Prefix_;
  void Byte(uint8_t B) { Out_.push_back(B); }
};

// Reads the binary form stream. Every read checks the type byte and the
// remaining length and raises EReadError on malformed or truncated data.
class TReader : public TFiler {
 public:
  TReader(const uint8_t* Data, size_t Size) : Data_(Data), Size_(Size) {}
  void DefineProperty(const std::string& Name, TReaderProc ReadData, TWriterProc WriteData,
                      bool HasData) override;

  void ReadSignature();
  std::string ReadStr();
  // A property name (ReadStr form); remembered for error messages.
  std::string ReadPropName();
  TValueType NextValue() const;  // peeks at the next type byte
  bool EndOfList() const;        // the next byte is vaNull
  void ReadListBegin();
  void ReadListEnd();
  std::string ReadString();  // vaString or vaLString
  long double ReadFloat();   // vaExtended
  int32_t ReadInteger();
  bool ReadBoolean();
  std::string ReadIdent();
  void SkipValue();
  // Reads the value of pseudo-property Name of Instance: calls its
  // DefineProperties with this reader looking for Name. Raises EReadError when
  // the instance defines no such property.
  void ReadDefinedProperty(TPersistent& Instance, const std::string& Name);
  // Reads a list of strings into Lines (the list is filled only once the whole
  // list has been read).
  void ReadStringList(TStringList& Lines);
  size_t Position() const { return Pos_; }
  bool AtEnd() const { return Pos_ >= Size_; }

 private:
  const uint8_t* Data_;
  size_t Size_;
  size_t Pos_ = 0;
  std::string Wanted_;  // the pseudo-property DefineProperty is looking for
  std::string PropName_;  // the last property name read, for messages
  bool Found_ = false;
  uint8_t Byte();
  void Need(size_t Count) const;
  [[noreturn]] void Expected(std::string_view What, size_t Offset) const;
};

// A component's stored form: "TPF0", class name, object name, its properties
// (WriteProperties), the end of the properties (0) and of the children (0).
std::vector<uint8_t> WriteComponentData(TComponent& Component);
// Reads such data into an existing component: every property through
// ReadProperty; an unknown property or malformed data raises EReadError.
void ReadComponentData(TComponent& Component, const std::vector<uint8_t>& Data);

}  // namespace quorix

#pragma GCC visibility pop
