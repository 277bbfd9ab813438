// The binary form stream: writer bytes, reader round trips, corrupt data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "expect_throw_msg.h"
#include "platform/classes.h"

using namespace quorix;

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order with nothing between them. A braced part such as {6} is a vector
// holding one byte of value 6, not six zero bytes, so literal type and length bytes can stand next
// to named pieces.
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes All;
  for (const Bytes& P : Parts) All.insert(All.end(), P.begin(), P.end());
  return All;
}
// Gives the bare characters, with no type byte, length or terminator; callers put the header in
// front themselves.
Bytes Chars(std::string_view Text) { return Bytes(Text.begin(), Text.end()); }
// A name as the stream keeps it: length byte and characters.
Bytes Str(std::string_view Text) { return Cat({{static_cast<uint8_t>(Text.size())}, Chars(Text)}); }
// Type byte 6 in front of a length-prefixed text: "a" becomes 6, 1, 'a'. The length is cast to one
// byte, so a text over 255 characters would get a wrong length here; tests of longer strings spell
// out the type 12 header instead.
Bytes ShortString(std::string_view Text) { return Cat({{6}, Str(Text)}); }
// Type byte 5, then the ten bytes of an x87 extended value in little-endian order: eight of
// mantissa, whose top byte 0x80 is the explicit integer bit, and two of sign and exponent. With
// the bias 0x3FFF, 0x4000 means 1.0 times 2 to the power 1. Eleven bytes in all, which the offsets
// in later tests count on.
const Bytes kTwoAsExtended = {5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0x40};  // 2.0: exponent 0x4000
const Bytes kListBegin = {1};
// The same zero byte closes a list value, the property list of a component and its list of
// children, so a form can end in several of them.
const Bytes kListEnd = {0};

// Runs one write action on a fresh writer and returns the bytes it produced. Out is read while
// Writer still exists, so the writer has to put its bytes into Out at once and not hold them back
// until its destructor.
Bytes Written(const std::function<void(TWriter&)>& Write) {
  Bytes Out;
  TWriter Writer(Out);
  Write(Writer);
  return Out;
}

// A persistent sub-object with one pseudo-property "Items": a list of name and value pairs.
class TTestSettings : public TPersistent {
 public:
  std::vector<std::pair<std::string, long double>> Items;
  // Passed to DefineProperty as the flag that says there is data. When false, neither the property
  // name nor a value is written; an empty Items alone does not have that effect.
  bool Store = true;

  // One registration serves both directions: a reader calls the first callback and a writer the
  // second. The name is given without a path, since the filer adds the prefix of the enclosing
  // object.
  void DefineProperties(TFiler& Filer) override {
    TPersistent::DefineProperties(Filer);
    Filer.DefineProperty(
        "Items", [this](TReader& Reader) { ReadItems(Reader); }, [this](TWriter& Writer) { WriteItems(Writer); },
        Store);
  }

 private:
  // Collects the pairs in a local list and replaces Items after the list end has been read. If the
  // data breaks off in the middle, the exception leaves Items as it was, which
  // TruncatedFormChangesNothing checks.
  void ReadItems(TReader& Reader) {
    std::vector<std::pair<std::string, long double>> Read;
    Reader.ReadListBegin();
    while (!Reader.EndOfList()) {
      // Name and value are read in separate statements because C++ does not fix the order in which
      // function arguments are evaluated, and the stream holds the name first.
      std::string Name = Reader.ReadString();
      const long double Value = Reader.ReadFloat();
      Read.emplace_back(std::move(Name), Value);
    }
    // EndOfList just looks at the next byte, so the end marker still has to be consumed here
    // before the next property can be read.
    Reader.ReadListEnd();
    Items = std::move(Read);
  }
  // Writes begin, the pairs and end, which must mirror ReadItems. One pair A = 2 takes 1 + 3 + 11
  // + 1 = 16 bytes; with no pairs the result is the two bytes 1, 0.
  void WriteItems(TWriter& Writer) const {
    Writer.WriteListBegin();
    for (const auto& [Name, Value] : Items) {
      Writer.WriteString(Name);
      Writer.WriteFloat(Value);
    }
    Writer.WriteListEnd();
  }
};

// A tiny component: a string, a string list and a sub-object.
class TTestComponent : public TComponent {
 public:
  using TComponent::TComponent;
  std::string Caption;
  TStringList Lines;
  TTestSettings Settings;

  std::string ClassName() const override { return "TTestComponent"; }
  // The order of these calls is the order of the bytes in the form, which SampleForm repeats.
  // Empty Lines leave no trace, while Settings with no items still writes its name and an empty
  // list as long as Store is true.
  void WriteProperties(TWriter& Writer) override {
    Writer.WritePropName("Caption");
    Writer.WriteString(Caption);
    Writer.WriteStringListProperty("Lines", Lines);
    Writer.WriteDefinedProperties(Settings, "Settings");
  }
  // Gets the full path of a property whose name has been read and must consume exactly its value.
  // Returning false leaves the value unread and makes ReadComponentData report that the property
  // does not exist.
  bool ReadProperty(const std::string& PropName, TReader& Reader) override {
    if (PropName == "Caption") {
      Caption = Reader.ReadString();
      return true;
    }
    // WriteStringListProperty appends ".Strings" to the name it is given, so the reading side has
    // to match the longer one.
    if (PropName == "Lines.Strings") {
      Reader.ReadStringList(Lines);
      return true;
    }
    // "Settings." has 9 characters, so "Settings.Items" is passed on as "Items". An unknown
    // remainder is refused by an exception from ReadDefinedProperty, not by returning false.
    if (PropName.starts_with("Settings.")) {
      Reader.ReadDefinedProperty(Settings, PropName.substr(9));
      return true;
    }
    return false;
  }
};

struct WriterRow {
  const char* Name;
  std::function<void(TWriter&)> Write;
  Bytes Expected;
};

TEST(FormStreamTest, WriterBytesForEachValueKind) {
  // These two lengths lie on either side of the limit of a one-byte length. 255 characters still
  // use type 6; 256 need type 12 with a four-byte little-endian length, 0, 1, 0, 0.
  const std::string S255(255, 'a');
  const std::string S256(256, 'b');
  // Integers take the narrowest of three widths: type 2 with one byte for -128 to 127, type 3 with
  // two bytes up to 32767, type 4 with four bytes beyond. The bytes are little-endian two's
  // complement, so -129, or 0xFF7F, is stored as 0x7F, 0xFF. An empty string list must yield no
  // bytes at all, not even its name.
  const WriterRow Rows[] = {
      {"signature", [](TWriter& W) { W.WriteSignature(); }, Chars("TPF0")},
      {"str", [](TWriter& W) { W.WriteStr("Ab"); }, {2, 'A', 'b'}},
      {"list", [](TWriter& W) { W.WriteListBegin(); W.WriteListEnd(); }, {1, 0}},
      {"empty string", [](TWriter& W) { W.WriteString(""); }, {6, 0}},
      {"string", [](TWriter& W) { W.WriteString("ab"); }, {6, 2, 'a', 'b'}},
      {"255 chars", [&](TWriter& W) { W.WriteString(S255); }, Cat({{6, 255}, Chars(S255)})},
      {"256 chars", [&](TWriter& W) { W.WriteString(S256); }, Cat({{12, 0, 1, 0, 0}, Chars(S256)})},
      {"1.0", [](TWriter& W) { W.WriteFloat(1.0L); }, {5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
      {"-2.0", [](TWriter& W) { W.WriteFloat(-2.0L); }, {5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0}},
      {"pi", [](TWriter& W) { W.WriteFloat(3.14159265358979323846264338327950288L); },
       {5, 0x35, 0xC2, 0x68, 0x21, 0xA2, 0xDA, 0x0F, 0xC9, 0x00, 0x40}},
      {"int 0", [](TWriter& W) { W.WriteInteger(0); }, {2, 0}},
      {"int 127", [](TWriter& W) { W.WriteInteger(127); }, {2, 0x7F}},
      {"int -128", [](TWriter& W) { W.WriteInteger(-128); }, {2, 0x80}},
      {"int 128", [](TWriter& W) { W.WriteInteger(128); }, {3, 0x80, 0x00}},
      {"int -129", [](TWriter& W) { W.WriteInteger(-129); }, {3, 0x7F, 0xFF}},
      {"int 32767", [](TWriter& W) { W.WriteInteger(32767); }, {3, 0xFF, 0x7F}},
      {"int 32768", [](TWriter& W) { W.WriteInteger(32768); }, {4, 0x00, 0x80, 0x00, 0x00}},
      {"int min", [](TWriter& W) { W.WriteInteger(INT32_MIN); }, {4, 0x00, 0x00, 0x00, 0x80}},
      {"true", [](TWriter& W) { W.WriteBoolean(true); }, {9}},
      {"false", [](TWriter& W) { W.WriteBoolean(false); }, {8}},
      {"ident", [](TWriter& W) { W.WriteIdent("clRed"); }, Cat({{7}, Str("clRed")})},
      {"string list", [](TWriter& W) { W.WriteStringListProperty("Parameters", TStringList{"X", "RATE"}); },
       Cat({Str("Parameters.Strings"), kListBegin, ShortString("X"), ShortString("RATE"), kListEnd})},
      {"empty string list", [](TWriter& W) { W.WriteStringListProperty("Parameters", TStringList{}); }, {}},
  };
  for (const WriterRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    EXPECT_EQ(Written(R.Write), R.Expected);
  }
}

// Names and identifiers have a one-byte length and no long form, so 256 characters must be
// refused. The length has to be checked before anything is written; otherwise a stray length byte,
// or the type byte of the identifier, would stay in Out.
TEST(FormStreamTest, WriterRejectsNamesOverLengthByte) {
  Bytes Out;
  TWriter Writer(Out);
  EXPECT_THROW(Writer.WriteStr(std::string(256, 'n')), EWriteError);
  EXPECT_THROW(Writer.WriteIdent(std::string(256, 'n')), EWriteError);
  Writer.WriteStr(std::string(255, 'n'));
  EXPECT_EQ(Out, Cat({{255}, Chars(std::string(255, 'n'))}));  // nothing of the refused values
}

// Defines "Outer.Inner.Items" through a nested prefix and then "Outer.Count".
class TOuter : public TPersistent {
 public:
  TTestSettings Inner;
  void DefineProperties(TFiler& Filer) override {
    // The nested call belongs to the writer alone, hence the cast; with a reader this step is
    // skipped. It runs while the prefix is already "Outer", so the inner name comes out as
    // "Outer.Inner.Items".
    if (auto* Writer = dynamic_cast<TWriter*>(&Filer)) Writer->WriteDefinedProperties(Inner, "Inner");
    // There is no read callback, so this property can be written but not read back. The value 3
    // fits one byte and is stored as 2, 3.
    Filer.DefineProperty("Count", nullptr, [](TWriter& W) { W.WriteInteger(3); }, true);
  }
};

TEST(FormStreamTest, DefinedPropertiesCarryTheirPath) {
  TTestSettings Settings;
  Settings.Items = {{"A", 2.0L}};
  EXPECT_EQ(Written([&](TWriter& W) { W.WriteDefinedProperties(Settings, "Constants"); }),
            Cat({Str("Constants.Items"), kListBegin, ShortString("A"), kTwoAsExtended, kListEnd}));

  // An empty list is still written when the property says it has data.
  Settings.Items.clear();
  EXPECT_EQ(Written([&](TWriter& W) { W.WriteDefinedProperties(Settings, "Constants"); }),
            Cat({Str("Constants.Items"), kListBegin, kListEnd}));
  Settings.Store = false;
  EXPECT_EQ(Written([&](TWriter& W) { W.WriteDefinedProperties(Settings, "Constants"); }), Bytes{});

  // "Outer.Count" shows that the prefix went back to "Outer" after the nested object, and the
  // plain "After" shows that it was empty again once the outer call had returned.
  TOuter Outer;
  EXPECT_EQ(Written([&](TWriter& W) {
              W.WriteDefinedProperties(Outer, "Outer");
              W.WritePropName("After");
            }),
            Cat({Str("Outer.Inner.Items"), kListBegin, kListEnd, Str("Outer.Count"), {2, 3}, Str("After")}));
}

class TFailing : public TPersistent {
 public:
  // The exception comes from inside the write callback, at a moment when the writer has its prefix
  // set.
  void DefineProperties(TFiler& Filer) override {
    Filer.DefineProperty("Bad", nullptr, [](TWriter&) { throw Exception("write failed"); }, true);
  }
};

TEST(FormStreamTest, PrefixIsRestoredAfterAnException) {
  Bytes Out;
  TWriter Writer(Out);
  TFailing Failing;
  EXPECT_THROW(Writer.WriteDefinedProperties(Failing, "Sub"), Exception);
  // Whatever was written before the exception does not matter here. A prefix left behind would
  // show up next as "Sub.Next" instead of "Next".
  Out.clear();
  Writer.WritePropName("Next");
  EXPECT_EQ(Out, Str("Next"));
}

TEST(FormStreamTest, ValuesReadBackAsWritten) {
  // The lengths cover the empty string, both sides of the one-byte limit and, with 70000, a length
  // that does not fit in two bytes.
  const std::string Strings[] = {"", "x", std::string(255, 'a'), std::string(256, 'b'), std::string(70000, 'c')};
  const long double Floats[] = {0.0L,
                                -0.0L,
                                1.0L / 3.0L,
                                -1.5E-7L,
                                std::numeric_limits<long double>::max(),
                                std::numeric_limits<long double>::denorm_min(),
                                std::numeric_limits<long double>::infinity()};
  // The values sit on both sides of each change of width, for positive and negative numbers, so a
  // wrong limit or a lost sign extension would show.
  const int32_t Integers[] = {0, 1, -1, 127, -128, 128, -129, 32767, -32768, 32768, -32769, INT32_MAX, INT32_MIN};
  Bytes Data;
  TWriter Writer(Data);
  Writer.WriteListBegin();
  for (const std::string& S : Strings) Writer.WriteString(S);
  for (long double F : Floats) Writer.WriteFloat(F);
  for (int32_t I : Integers) Writer.WriteInteger(I);
  Writer.WriteBoolean(true);
  Writer.WriteBoolean(false);
  Writer.WriteIdent("clRed");
  Writer.WriteListEnd();
  // Written after the list end so that the skipping reader below has something to land on. It is
  // also kept out of Floats because the payload bits of a NaN are not what this test is about.
  Writer.WriteFloat(std::numeric_limits<long double>::quiet_NaN());

  TReader Reader(Data.data(), Data.size());
  Reader.ReadListBegin();
  for (const std::string& S : Strings) EXPECT_EQ(Reader.ReadString(), S);
  for (long double F : Floats) {
    const long double Read = Reader.ReadFloat();
    // Compares the ten value bytes, since a long double takes 16 bytes of storage here and the
    // rest is padding of unspecified content. A comparison with == would also accept 0.0 in place
    // of -0.0.
    EXPECT_EQ(std::memcmp(&Read, &F, 10), 0) << static_cast<double>(F);
  }
  for (int32_t I : Integers) EXPECT_EQ(Reader.ReadInteger(), I);
  EXPECT_TRUE(Reader.ReadBoolean());
  EXPECT_FALSE(Reader.ReadBoolean());
  EXPECT_EQ(Reader.ReadIdent(), "clRed");
  EXPECT_TRUE(Reader.EndOfList());
  Reader.ReadListEnd();
  EXPECT_TRUE(std::isnan(Reader.ReadFloat()));
  EXPECT_TRUE(Reader.AtEnd());

  // The whole list again, skipped in one step.
  TReader Skipper(Data.data(), Data.size());
  Skipper.SkipValue();
  EXPECT_EQ(Skipper.NextValue(), TValueType::vaExtended);
  // The last value takes 11 bytes, type and ten of data, so the skip stopped right behind the list
  // end. It also shows that NextValue looks at the type without consuming it.
  EXPECT_EQ(Skipper.Position(), Data.size() - 11);
}

TEST(FormStreamTest, StringListReadsBack) {
  const Bytes Data = Written([](TWriter& W) { W.WriteStringListProperty("L", TStringList{"one", "", "three"}); });
  TReader Reader(Data.data(), Data.size());
  // A property name has no type byte, so it is read with ReadStr and not ReadString.
  // ReadStringList then starts at the list begin byte.
  EXPECT_EQ(Reader.ReadStr(), "L.Strings");
  TStringList Lines{"old"};
  Reader.ReadStringList(Lines);
  // "old" is gone, so reading replaces the lines and does not append to them. The empty string in
  // the middle survives as a line of its own.
  EXPECT_EQ(Lines.Text(), "one\r\n\r\nthree\r\n");
  EXPECT_TRUE(Reader.AtEnd());
}

// Read is the action that must fail on Data. Tests that always make the same call leave it null
// and do not use it.
struct ReadErrorRow {
  const char* Name;
  Bytes Data;
  std::function<void(TReader&)> Read;
  const char* Message;
};

TEST(FormStreamTest, MalformedValuesRaiseReadErrors) {
  const char* kEnd = "Stream read error: unexpected end of data";
  auto String = [](TReader& R) { R.ReadString(); };
  auto Float = [](TReader& R) { R.ReadFloat(); };
  // Offsets in the messages point at the type byte of the refused value, not behind it. The huge
  // length must be checked against the bytes that are left and end in the usual error, and the
  // 10000 nested list begins must bring SkipValue to the end of the data with a read error despite
  // their depth.
  const ReadErrorRow Rows[] = {
      {"nothing", {}, [](TReader& R) { R.NextValue(); }, kEnd},
      {"cut in a short string", {6, 5, 'a', 'b'}, String, kEnd},
      {"cut in a string length", {12, 0, 1}, String, kEnd},
      {"cut in a long string", Cat({{12, 0, 1, 0, 0}, Chars("abc")}), String, kEnd},
      {"huge long string length", {12, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, String, kEnd},
      {"string without length", {6}, String, kEnd},
      {"float for a string", kTwoAsExtended, String, "Stream read error: string expected at offset 0"},
      {"cut in a float", {5, 0, 0, 0, 0, 0, 0, 0, 0x80}, Float, kEnd},
      {"string for a float", {6, 0}, Float, "Stream read error: float expected at offset 0"},
      {"cut in an integer", {3, 1}, [](TReader& R) { R.ReadInteger(); }, kEnd},
      {"string for an integer", {6, 0}, [](TReader& R) { R.ReadInteger(); },
       "Stream read error: integer expected at offset 0"},
      {"string for a boolean", {6, 0}, [](TReader& R) { R.ReadBoolean(); },
       "Stream read error: boolean expected at offset 0"},
      {"string for an ident", {6, 0}, [](TReader& R) { R.ReadIdent(); },
       "Stream read error: identifier expected at offset 0"},
      {"list end for list begin", {0}, [](TReader& R) { R.ReadListBegin(); },
       "Stream read error: list begin expected at offset 0"},
      {"string for list end", {6, 0}, [](TReader& R) { R.ReadListEnd(); },
       "Stream read error: list end expected at offset 0"},
      {"cut in a name", {4, 'a'}, [](TReader& R) { R.ReadStr(); }, kEnd},
      {"bad signature", Chars("TPF1"), [](TReader& R) { R.ReadSignature(); },
       "Stream read error: invalid stream format (signature TPF0 expected)"},
      {"short signature", Chars("TP"), [](TReader& R) { R.ReadSignature(); }, kEnd},
      {"unknown type", {13}, [](TReader& R) { R.SkipValue(); }, "Stream read error: unknown value type 13 at offset 0"},
      {"unclosed lists", Bytes(10000, 1), [](TReader& R) { R.SkipValue(); }, kEnd},
  };
  for (const ReadErrorRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    TReader Reader(R.Data.data(), R.Data.size());
    EXPECT_THROW_MSG(R.Read(Reader), EReadError, R.Message);
  }
}

TEST(FormStreamTest, BrokenStringListLeavesTheLinesAlone) {
  // In the third row the list begin is at offset 0 and the string "a" fills offsets 1 to 3, so the
  // float is reported at 4. In the first three rows a good string comes before the error, so a
  // reader that filled Lines as it went would be caught.
  const ReadErrorRow Rows[] = {
      {"missing list end", Cat({kListBegin, ShortString("a"), ShortString("b")}), nullptr,
       "Stream read error: unexpected end of data"},
      {"cut in the second string", Cat({kListBegin, ShortString("a"), {6, 3, 'b'}}), nullptr,
       "Stream read error: unexpected end of data"},
      {"float among the strings", Cat({kListBegin, ShortString("a"), kTwoAsExtended, kListEnd}), nullptr,
       "Stream read error: string expected at offset 4"},
      {"no list", ShortString("a"), nullptr, "Stream read error: list begin expected at offset 0"},
  };
  for (const ReadErrorRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    TReader Reader(R.Data.data(), R.Data.size());
    TStringList Lines{"old"};
    EXPECT_THROW_MSG(Reader.ReadStringList(Lines), EReadError, R.Message);
    EXPECT_EQ(Lines.Text(), "old\r\n");
  }
}

TEST(FormStreamTest, ReaderFindsOnlyDefinedProperties) {
  const Bytes Data = Cat({kListBegin, ShortString("A"), kTwoAsExtended, kListEnd});
  TTestSettings Settings;
  TReader Reader(Data.data(), Data.size());
  EXPECT_THROW_MSG(Reader.ReadDefinedProperty(Settings, "Extra"), EReadError, "Property Extra does not exist");
  // The unknown name is refused before anything is consumed, which lets the same reader go on and
  // read the value as "Items".
  EXPECT_EQ(Reader.Position(), 0u);
  Reader.ReadDefinedProperty(Settings, "Items");
  ASSERT_EQ(Settings.Items.size(), 1u);
  EXPECT_EQ(Settings.Items[0].first, "A");
  EXPECT_EQ(Settings.Items[0].second, 2.0L);
  EXPECT_TRUE(Reader.AtEnd());
}

// The stored form of a TTestComponent named Test1 with Caption "Hi", no lines
// and one setting A = 2.
Bytes SampleForm() {
  // Signature, class name and component name come first, without type bytes. After the properties,
  // the first list end closes the property list and the second the empty list of child components.
  return Cat({Chars("TPF0"), Str("TTestComponent"), Str("Test1"),                                //
              Str("Caption"), ShortString("Hi"),                                                  //
              Str("Settings.Items"), kListBegin, ShortString("A"), kTwoAsExtended, kListEnd,     //
              kListEnd, kListEnd});
}

TEST(FormStreamTest, ComponentDataIsWrittenByteExact) {
  TTestComponent Component(nullptr);
  Component.Name = "Test1";
  Component.Caption = "Hi";
  Component.Settings.Items = {{"A", 2.0L}};
  EXPECT_EQ(WriteComponentData(Component), SampleForm());
}

TEST(FormStreamTest, ComponentDataReadsBack) {
  TTestComponent Written(nullptr);
  Written.Name = "Form1Part";
  // 300 characters force the long string form inside a whole component.
  Written.Caption = std::string(300, 'c');
  Written.Lines.Add("first");
  Written.Lines.Add("second");
  // 1E-4000 is far below the range of a double and would turn into 0 if a value passed through one
  // on its way; PI would lose its last digits in the same way.
  Written.Settings.Items = {{"PI", 3.14159265358979323846L}, {"TINY", 1E-4000L}};
  const Bytes Data = WriteComponentData(Written);

  TTestComponent Read(nullptr);
  Read.Lines.Add("old");
  ReadComponentData(Read, Data);
  EXPECT_EQ(Read.Name, "Form1Part");
  EXPECT_EQ(Read.Caption, Written.Caption);
  EXPECT_EQ(Read.Lines.Text(), "first\r\nsecond\r\n");
  EXPECT_EQ(Read.Settings.Items, Written.Settings.Items);
}

TEST(FormStreamTest, EveryTruncationOfAFormIsAReadError) {
  const Bytes Full = SampleForm();
  // The full length is left out, as that form is valid. The longest cut lacks just the final list
  // end, so even a missing end of the empty child list must be noticed.
  for (size_t Cut = 0; Cut < Full.size(); ++Cut) {
    SCOPED_TRACE(Cut);
    const Bytes Part(Full.begin(), Full.begin() + static_cast<std::ptrdiff_t>(Cut));
    TTestComponent Component(nullptr);
    EXPECT_THROW(ReadComponentData(Component, Part), EReadError);
  }
}

struct FormErrorRow {
  const char* Name;
  Bytes Data;
  const char* Message;
};

TEST(FormStreamTest, MalformedFormsRaiseReadErrors) {
  // 4 bytes of signature, 1 + 14 for the class name and 1 + 5 for the component name.
  const Bytes Head = Cat({Chars("TPF0"), Str("TTestComponent"), Str("Test1")});  // 25 bytes
  // The offsets follow from the 25 bytes of Head. The name "Caption" takes 8 more, so its value
  // starts at 33. A list end at 25 closes the properties, which puts a child at 26, and after a
  // second list end trailing data starts at 27. The wrong class is reported at 4, right behind the
  // signature.
  const FormErrorRow Rows[] = {
      {"bad signature", Cat({Chars("TPF1"), Str("TTestComponent"), Str("Test1"), kListEnd, kListEnd}),
       "Stream read error: invalid stream format (signature TPF0 expected)"},
      {"other class", Cat({Chars("TPF0"), Str("TOther"), Str("Test1"), kListEnd, kListEnd}),
       "Stream read error: class TTestComponent expected at offset 4, found TOther"},
      {"unknown property", Cat({Head, Str("Colour"), ShortString("red"), kListEnd, kListEnd}),
       "Property Colour does not exist"},
      {"unknown pseudo-property", Cat({Head, Str("Settings.Extra"), kListBegin, kListEnd, kListEnd, kListEnd}),
       "Property Settings.Extra does not exist"},
      {"wrong type byte", Cat({Head, Str("Caption"), kTwoAsExtended, kListEnd, kListEnd}),
       "Stream read error: string expected at offset 33"},
      {"child components", Cat({Head, kListEnd, Str("TTestComponent"), kListEnd}),
       "Stream read error: child components are not supported (offset 26)"},
      {"trailing data", Cat({Head, kListEnd, kListEnd, {0}}),
       "Stream read error: unexpected data after the component at offset 27"},
      {"cut in the middle of a float",
       Cat({Head, Str("Settings.Items"), kListBegin, ShortString("A"), {5, 0, 0, 0}}),
       "Stream read error: unexpected end of data"},
  };
  for (const FormErrorRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    TTestComponent Component(nullptr);
    EXPECT_THROW_MSG(ReadComponentData(Component, R.Data), EReadError, R.Message);
  }
}

TEST(FormStreamTest, TruncatedFormChangesNothing) {
  // The lines are cut off: the form is refused before Caption is applied, and
  // the lines and the settings keep what they had.
  const Bytes Data = Cat({Chars("TPF0"), Str("TTestComponent"), Str("Test1"), Str("Caption"), ShortString("New"),
                          Str("Lines.Strings"), kListBegin, ShortString("x"), ShortString("y")});
  TTestComponent Component(nullptr);
  Component.Caption = "Old";
  Component.Lines.Add("old");
  EXPECT_THROW(ReadComponentData(Component, Data), EReadError);
  // The caption "New" is complete in the data, so a reader that applied properties one by one
  // would have changed it before reaching the cut.
  EXPECT_EQ(Component.Caption, "Old");
  EXPECT_EQ(Component.Lines.Text(), "old\r\n");

  // Setting B is complete and C breaks off inside its float, so the failure comes after one good
  // pair has been read.
  const Bytes Settings = Cat({Chars("TPF0"), Str("TTestComponent"), Str("Test1"), Str("Settings.Items"), kListBegin,
                              ShortString("B"), kTwoAsExtended, ShortString("C"), {5, 0, 0}});
  Component.Settings.Items = {{"A", 1.0L}};
  EXPECT_THROW(ReadComponentData(Component, Settings), EReadError);
  ASSERT_EQ(Component.Settings.Items.size(), 1u);
  // The old pair is still there and B was not added, so a partly read list does not reach the
  // component.
  EXPECT_EQ(Component.Settings.Items[0].first, "A");
}

}  // namespace
