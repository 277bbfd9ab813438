// Named constants: the built-in ConstantList and its substring order, the
// user's Constants list (Add, Assign, GetConstant) and its "Items" stream.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/classes.h"
#include "quorix/constants.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// Checks how named constants are kept, ordered and stored. In a component's ConstantList no name
// may occur inside a later, different one, and AddConstant and SortConstants are judged by that,
// partly against a plain model of the rule. A TConstantsList has no such order: it keeps items as
// they were added, updates an item whose name comes again, and makes up a missing text from the
// value. Its stream is checked byte by byte, then by round trips, cut-off data and a whole
// component form.
constexpr const char* kIllegalNameMessage =
    "Illegal character in constants name or first character invalid !";

std::vector<std::string> Names(const TQuorix& Q) {
  std::vector<std::string> Result;
  for (const auto& Item : Q.ConstantList) Result.push_back(Item->Name);
  return Result;
}

std::vector<std::string> Names(const TConstantsList& List) {
  std::vector<std::string> Result;
  for (int32_t I = 0; I < List.Count(); ++I) Result.push_back(List.GetConstant(I)->Name);
  return Result;
}

// What the tokenizer relies on: no earlier name occurs inside a later one.
void ExpectSubstringOrder(const TQuorix& Q) {
  // Only one direction is checked. PIX before PI is right, as PIX does not occur in PI; PI before
  // PIX fails, because PI would be found first inside the longer name.
  for (size_t I = 0; I < Q.ConstantList.size(); ++I) {
    for (size_t J = I + 1; J < Q.ConstantList.size(); ++J) {
      EXPECT_EQ(Q.ConstantList[J]->Name.find(Q.ConstantList[I]->Name), std::string::npos)
          << Q.ConstantList[I]->Name << " comes before " << Q.ConstantList[J]->Name;
    }
  }
}

bool WithinOneUlp(long double Value, long double Reference) {
  // The step up from the reference is the unit: 2^-63 for 1.0 with a 64-bit significand. For 0 it
  // is the smallest denormal, so ZERO needs no case of its own.
  const long double Ulp = std::nextafterl(std::fabs(Reference), INFINITY) - std::fabs(Reference);
  return std::fabs(Value - Reference) <= Ulp;
}

// ---- ConstantList -----------------------------------------------------------------

TEST(ConstantListTest, BuiltinConstantsInOrder) {
  TQuorix Q(nullptr);
  struct Row {
    const char* Name;
    const char* Description;
    long double Reference;
  };
  const Row Rows[] = {
      {"PI", "PI=3.14159265359...", 3.14159265358979323846264338327950288L},
      {"ONE", "Constant 1.0", 1.0L},
      {"L2E", "Constant log2(e)", 1.44269504088896340735992468100189214L},
      {"L2T", "Constant log2(10)", 3.32192809488736234787031942948939018L},
      {"LG2", "Constant log10(2)", 0.301029995663981195213738894724493027L},
      {"LN2", "Constant ln(2)", 0.693147180559945309417232121458176568L},
      {"ZERO", "Constant 0.0", 0.0L},
  };
  ASSERT_EQ(Q.ConstantList.size(), std::size(Rows));
  for (size_t I = 0; I < std::size(Rows); ++I) {
    SCOPED_TRACE(Rows[I].Name);
    const TKonstante& K = *Q.ConstantList[I];
    EXPECT_EQ(K.Name, Rows[I].Name);
    EXPECT_EQ(K.Description, Rows[I].Description);
    EXPECT_TRUE(WithinOneUlp(K.Value, Rows[I].Reference))
        << static_cast<double>(static_cast<long double>(K.Value));
  }
  // PI is the processor's own value, bit for bit.
  EXPECT_EQ(Q.ConstantList[0]->Value.Significand(), 0xC90FDAA22168C235ULL);
  // The exponent is biased by 16383, so 0x4000 means 2^1 with a positive sign, and the significand
  // carries its leading 1 explicitly: 1.5707... * 2 = pi.
  EXPECT_EQ(Q.ConstantList[0]->Value.SignExponent(), 0x4000);
  EXPECT_EQ(Q.ConstantList[1]->Value, Extended(1.0L));
  EXPECT_EQ(Q.ConstantList[6]->Value, Extended(0.0L));
}

TEST(ConstantListTest, AddConstantKeepsLongerNamesFirst) {
  struct Row {
    std::vector<const char*> Added;
    std::vector<std::string> Expected;
  };
  // By the rule, in the fourth row ABC takes the slot of AB, the first name it contains, and AB
  // goes to the end, giving ABC, B, AB; sorting then swaps the last two. E is contained in ONE,
  // L2E and ZERO, so the end is already the right place for it.
  const Row Rows[] = {
      {{"PIX"}, {"PIX", "ONE", "L2E", "L2T", "LG2", "LN2", "ZERO", "PI"}},
      {{"pix"}, {"PIX", "ONE", "L2E", "L2T", "LG2", "LN2", "ZERO", "PI"}},
      {{"E"}, {"PI", "ONE", "L2E", "L2T", "LG2", "LN2", "ZERO", "E"}},
      {{"AB", "B", "ABC"}, {"PI", "ONE", "L2E", "L2T", "LG2", "LN2", "ZERO", "ABC", "AB", "B"}},
      {{"ab", "b", "abc"}, {"PI", "ONE", "L2E", "L2T", "LG2", "LN2", "ZERO", "ABC", "AB", "B"}},
      {{"NE", "ONES"}, {"PI", "ONES", "L2E", "L2T", "LG2", "LN2", "ZERO", "ONE", "NE"}},
  };
  for (const Row& R : Rows) {
    std::string Trace;
    for (const char* Name : R.Added) Trace += std::string(Name) + " ";
    SCOPED_TRACE(Trace);
    TQuorix Q(nullptr);
    for (const char* Name : R.Added) Q.AddConstant(Name, "d", 1.0L);
    EXPECT_EQ(Names(Q), R.Expected);
    ExpectSubstringOrder(Q);
  }
}

// AddConstant as the list's rule describes it, over bare names, sorting the
// whole list after every change: what the component must give, however it
// gets there.
void AddByTheRule(std::vector<std::string>& List, const std::string& Name) {
  auto Sort = [&List] {
    bool Changed = true;
    while (Changed) {
      Changed = false;
      for (size_t I = 0; I + 1 < List.size(); ++I) {
        for (size_t J = I + 1; J < List.size(); ++J) {
          // Equal names contain each other, so without the first test they would be swapped in
          // every pass and the loop would not end.
          if (List[I] != List[J] && List[J].find(List[I]) != std::string::npos) {
            std::swap(List[I], List[J]);
            Changed = true;
            break;
          }
        }
      }
    }
  };
  for (const std::string& Item : List) {
    // The exact match has to be looked for first. A name contains itself, so the loop below would
    // otherwise push a second copy of it.
    if (Item == Name) return Sort();
  }
  for (std::string& Item : List) {
    if (Name.find(Item) != std::string::npos) {
      // The old name is copied before Item is overwritten. Item refers into List, and push_back
      // may move the elements, so Item must not be used after it; the return also ends the loop
      // before its iterators are used again.
      const std::string Moved = Item;
      Item = Name;
      List.push_back(Moved);
      return Sort();
    }
  }
  List.push_back(Name);
  Sort();
}

TEST(ConstantListTest, AddConstantOrdersAsSortingTheWholeListWould) {
  // Names over two letters, up to five long: most contain others.
  std::mt19937 Random(20241215u);
  // The seed is fixed, so a failure can be repeated. There are only 2+4+8+16+32 = 62 such names,
  // and short ones come often, so 60 steps also meet names that are already in the list.
  for (int Round = 0; Round < 20; ++Round) {
    TQuorix Q(nullptr);
    std::vector<std::string> Expected = Names(Q);
    for (int Step = 0; Step < 60; ++Step) {
      std::string Name;
      // The engine is used with % because the standard fixes its numbers, but not those of the
      // distribution classes, which may differ between libraries.
      for (int Length = 1 + static_cast<int>(Random() % 5); Length > 0; --Length) Name += "AB"[Random() % 2];
      Q.AddConstant(Name, "", static_cast<long double>(Step));
      AddByTheRule(Expected, Name);
      ASSERT_EQ(Names(Q), Expected) << "round " << Round << ", step " << Step << ": " << Name;
    }
  }
}

// The displaced constant moves with everything it had.
TEST(ConstantListTest, DisplacedConstantKeepsItsDescriptionAndValue) {
  TQuorix Q(nullptr);
  Q.AddConstant("PIX", "mine", 42.0L);
  ASSERT_EQ(Q.ConstantList.size(), 8u);
  EXPECT_EQ(Q.ConstantList[0]->Name, "PIX");
  EXPECT_EQ(Q.ConstantList[0]->Description, "mine");
  EXPECT_EQ(Q.ConstantList[0]->Value, Extended(42.0L));
  EXPECT_EQ(Q.ConstantList[7]->Name, "PI");
  EXPECT_EQ(Q.ConstantList[7]->Description, "PI=3.14159265359...");
  EXPECT_EQ(Q.ConstantList[7]->Value, Extended::FromBits(0xC90FDAA22168C235ULL, 0x4000));
}

TEST(ConstantListTest, AddConstantOfExistingNameUpdatesInPlace) {
  TQuorix Q(nullptr);
  // The lower-case name is folded before the lookup, so it hits PI and the list stays at seven.
  Q.AddConstant("pi", "mine", 3.0L);
  ASSERT_EQ(Q.ConstantList.size(), 7u);
  EXPECT_EQ(Q.ConstantList[0]->Name, "PI");
  EXPECT_EQ(Q.ConstantList[0]->Description, "mine");
  EXPECT_EQ(Q.ConstantList[0]->Value, Extended(3.0L));
}

// Contents move between the list's objects; the objects stay where they are.
TEST(ConstantListTest, SortExchangesContentsNotObjects) {
  TQuorix Q(nullptr);
  Q.ConstantList.clear();
  // The items are pushed in directly, shortest first, because AddConstant would have ordered them
  // at once. Description and value are derived from the name, so a swap that forgets a field shows
  // up below.
  for (const char* Name : {"B", "AB", "ABC"}) {
    auto K = std::make_unique<TKonstante>();
    K->Name = Name;
    K->Description = std::string("about ") + Name;
    K->Value = static_cast<long double>(std::string(Name).size());
    Q.ConstantList.push_back(std::move(K));
  }
  const std::vector<TKonstante*> Objects = {Q.ConstantList[0].get(), Q.ConstantList[1].get(),
                                            Q.ConstantList[2].get()};
  Q.SortConstants();
  EXPECT_EQ(Names(Q), (std::vector<std::string>{"ABC", "AB", "B"}));
  for (size_t I = 0; I < Objects.size(); ++I) {
    // The object that started as B now holds ABC. Pointers to list entries stay valid across a
    // sort, but what they point at may be another constant.
    EXPECT_EQ(Q.ConstantList[I].get(), Objects[I]);
    EXPECT_EQ(Q.ConstantList[I]->Description, "about " + Q.ConstantList[I]->Name);
    EXPECT_EQ(Q.ConstantList[I]->Value, Extended(static_cast<long double>(Q.ConstantList[I]->Name.size())));
  }
}

// Two equal names contain each other; exchanging them would never end.
TEST(ConstantListTest, SortEndsWithEqualNames) {
  TQuorix Q(nullptr);
  Q.ConstantList.clear();
  for (const char* Name : {"X", "X", "AX"}) {
    auto K = std::make_unique<TKonstante>();
    K->Name = Name;
    Q.ConstantList.push_back(std::move(K));
  }
  Q.SortConstants();
  EXPECT_EQ(Names(Q), (std::vector<std::string>{"AX", "X", "X"}));
}

// ---- TConstantsList: Add, GetConstant, Assign ----------------------------------

TEST(ConstantsListTest, AddUpdatesTheItemOfTheSameName) {
  TConstantsList List(nullptr);
  List.Add("rate", "", 0.25L);
  ASSERT_EQ(List.Count(), 1);
  EXPECT_EQ(List.GetConstant(0)->Name, "RATE");
  EXPECT_EQ(List.GetConstant(0)->Text, "0.25");
  EXPECT_EQ(List.GetConstant(0)->Value, Extended(0.25L));

  // The text 1/4 is kept although the value says 0.5: Add stores both as given and does not
  // calculate one from the other.
  List.Add("Rate", "1/4", 0.5L);
  ASSERT_EQ(List.Count(), 1);
  EXPECT_EQ(List.GetConstant(0)->Name, "RATE");
  EXPECT_EQ(List.GetConstant(0)->Text, "1/4");
  EXPECT_EQ(List.GetConstant(0)->Value, Extended(0.5L));

  List.Add("x2", "two", 2.0L);
  EXPECT_EQ(Names(List), (std::vector<std::string>{"RATE", "X2"}));
}

TEST(ConstantsListTest, EmptyTextBecomesTheValueInGeneralFormat) {
  struct Row {
    long double Value;
    const char* Text;
  };
  // One third is cut to 18 significant digits, 5E-5 and 1E20 are written with an exponent, and the
  // whole number -2 carries no decimal point.
  const Row Rows[] = {
      {1.0L / 3.0L, "0.333333333333333333"},
      {5E-5L, "5E-5"},
      {1E20L, "1E20"},
      {0.25L, "0.25"},
      {-2.0L, "-2"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Text);
    TConstantsList List(nullptr);
    List.Add("C", "", R.Value);
    ASSERT_EQ(List.Count(), 1);
    EXPECT_EQ(List.GetConstant(0)->Text, R.Text);
    // The value must be the one passed in. Reading it back from the text would not do: 18 digits
    // of one third fall short of it by more than the last bit.
    EXPECT_EQ(List.GetConstant(0)->Value, Extended(R.Value));
  }
}

TEST(ConstantsListTest, BadNamesAreRefusedAndChangeNothing) {
  for (const char* Name : {"2PI", "a.b", "f(x)", "x,y", "x)", "0", ""}) {
    SCOPED_TRACE(std::string("'") + Name + "'");
    TConstantsList List(nullptr);
    List.Add("keep", "k", 1.0L);
    try {
      List.Add(Name, "t", 2.0L);
      ADD_FAILURE() << "no EConstantsError";
    } catch (const EConstantsError& E) {
      EXPECT_EQ(E.Message(), kIllegalNameMessage);
    }
    EXPECT_EQ(List.Count(), 1);
    EXPECT_EQ(List.ConstantItems.size(), 1u);
    EXPECT_EQ(List.GetConstant(0)->Value, Extended(1.0L));
  }
  // A digit inside the name is fine.
  TConstantsList List(nullptr);
  EXPECT_NO_THROW(List.Add("x2pi", "t", 1.0L));
  EXPECT_EQ(List.Count(), 1);
}

TEST(ConstantsListTest, GetConstantOutsideTheListRaisesListError) {
  TConstantsList List(nullptr);
  EXPECT_THROW(List.GetConstant(0), EListError);
  List.Add("A", "1", 1.0L);
  List.Add("B", "2", 2.0L);
  EXPECT_EQ(List.GetConstant(0)->Name, "A");
  EXPECT_EQ(List.GetConstant(1)->Name, "B");
  for (int32_t Index : {-1, 2, 3}) {
    SCOPED_TRACE(Index);
    EXPECT_THROW(List.GetConstant(Index), EListError);
  }
}

TEST(ConstantsListTest, AssignCopiesTheItems) {
  TConstantsList Source(nullptr);
  Source.Add("A", "one", 1.0L);
  Source.Add("B", "", 2.0L);
  TConstantsList Target(nullptr);
  Target.Add("OLD", "gone", 9.0L);

  Target.Assign(Source);
  ASSERT_EQ(Target.Count(), 2);
  EXPECT_EQ(Names(Target), Names(Source));
  for (int32_t I = 0; I < 2; ++I) {
    SCOPED_TRACE(I);
    EXPECT_NE(Target.GetConstant(I), Source.GetConstant(I));  // never shared
    EXPECT_EQ(Target.GetConstant(I)->Value, Source.GetConstant(I)->Value);
    EXPECT_EQ(Target.GetConstant(I)->Text, Source.GetConstant(I)->Text);
  }
  Source.Add("A", "changed", 5.0L);
  EXPECT_EQ(Target.GetConstant(0)->Text, "one");

  // Assigning a list to itself must keep the items; clearing the target before copying would lose
  // them here.
  Target.Assign(Target);
  EXPECT_EQ(Names(Target), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Target.GetConstant(0)->Text, "one");
}

// ---- The "Items" stream ----------------------------------------------------------

std::vector<uint8_t> ShortString(std::string_view Text) {
  std::vector<uint8_t> Bytes = {static_cast<uint8_t>(Text.size())};
  Bytes.insert(Bytes.end(), Text.begin(), Text.end());
  return Bytes;
}

std::vector<uint8_t> Written(const TConstantsList& List) {
  std::vector<uint8_t> Out;
  TWriter Writer(Out);
  List.WriteItems(Writer);
  return Out;
}

TEST(ConstantsStreamTest, EmptyListIsStoredAsListBeginAndEnd) {
  TConstantsList List(nullptr);
  std::vector<uint8_t> Out;
  TWriter Writer(Out);
  Writer.WriteDefinedProperties(List, "Constants");

  std::vector<uint8_t> Expected = ShortString("Constants.Items");
  Expected.insert(Expected.end(), {1, 0});  // list begin, list end
  EXPECT_EQ(Out, Expected);
}

TEST(ConstantsStreamTest, ItemIsNameValueText) {
  TConstantsList List(nullptr);
  List.Add("k", "1.5", 1.5L);
  // The bytes are list begin, then 6 with length 1 and K for the name, then 5 ahead of the ten
  // bytes of the value; the text follows with 6 and length 3, and 0 closes the list.
  std::vector<uint8_t> Expected = {1, 6, 1, 'K', 5};
  const Extended Value = 1.5L;
  Expected.insert(Expected.end(), Value.Bytes, Value.Bytes + 10);
  Expected.insert(Expected.end(), {6, 3, '1', '.', '5', 0});
  EXPECT_EQ(Written(List), Expected);
}

TConstantsList& FillSample(TConstantsList& List) {
  List.Add("third", "", 1.0L / 3.0L);
  List.Add("neg", "minus", -2.5L);
  // This value and 1E4000 below lie outside the range of a double, so a detour through double
  // would turn them into 0 and infinity.
  List.Add("tiny", "smallest", std::numeric_limits<long double>::denorm_min());
  List.Add("huge", std::string(300, 'h'), 1E4000L);  // a text beyond 255 characters
  List.Add("nzero", "-0", -0.0L);
  return List;
}

TEST(ConstantsStreamTest, RoundTripKeepsNamesValuesTextsAndOrder) {
  TConstantsList Source(nullptr);
  FillSample(Source);
  const std::vector<uint8_t> Data = Written(Source);

  TConstantsList Target(nullptr);
  TReader Reader(Data.data(), Data.size());
  Target.ReadItems(Reader);
  // The reader must have taken the closing 0 as well, or whatever follows the list in a form would
  // be misread.
  EXPECT_TRUE(Reader.AtEnd());
  ASSERT_EQ(Target.Count(), Source.Count());
  for (int32_t I = 0; I < Source.Count(); ++I) {
    SCOPED_TRACE(Source.GetConstant(I)->Name);
    EXPECT_EQ(Target.GetConstant(I)->Name, Source.GetConstant(I)->Name);
    EXPECT_EQ(Target.GetConstant(I)->Value, Source.GetConstant(I)->Value);  // bit for bit
    EXPECT_EQ(Target.GetConstant(I)->Text, Source.GetConstant(I)->Text);
  }
}

TEST(ConstantsStreamTest, ReadItemsUpdatesSameNamesAndAppendsOthers) {
  TConstantsList Stored(nullptr);
  Stored.Add("b", "twenty", 20.0L);
  Stored.Add("c", "three", 3.0L);
  const std::vector<uint8_t> Data = Written(Stored);

  TConstantsList List(nullptr);
  List.Add("a", "one", 1.0L);
  List.Add("b", "two", 2.0L);
  TReader Reader(Data.data(), Data.size());
  List.ReadItems(Reader);
  EXPECT_EQ(Names(List), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(List.GetConstant(0)->Text, "one");
  EXPECT_EQ(List.GetConstant(1)->Text, "twenty");
  EXPECT_EQ(List.GetConstant(1)->Value, Extended(20.0L));
  EXPECT_EQ(List.GetConstant(2)->Text, "three");
}

// The reader finds "Items" through DefineProperties.
TEST(ConstantsStreamTest, ItemsIsReadAsDefinedProperty) {
  TConstantsList Source(nullptr);
  FillSample(Source);
  const std::vector<uint8_t> Data = Written(Source);
  TConstantsList Target(nullptr);
  TReader Reader(Data.data(), Data.size());
  // WriteItems does not write the property name, so Data starts right at the value, which is where
  // a reader stands once it has read the name.
  Reader.ReadDefinedProperty(Target, "Items");
  EXPECT_EQ(Names(Target), Names(Source));
}

TEST(ConstantsStreamTest, CutOffStreamRaisesReadError) {
  TConstantsList Source(nullptr);
  Source.Add("a", "one", 1.0L);
  Source.Add("b", "two", 2.0L);
  const std::vector<uint8_t> Data = Written(Source);
  // Every cut, including those in the middle of a value.
  for (size_t Length = 0; Length < Data.size(); ++Length) {
    SCOPED_TRACE(Length);
    TConstantsList List(nullptr);
    TReader Reader(Data.data(), Length);
    EXPECT_THROW(List.ReadItems(Reader), EReadError);
  }
  // Items read before the fault stay: the first item takes 1+3 + 11 + 5 bytes.
  const size_t AfterFirstItem = 1 + 3 + 11 + 5;
  TConstantsList List(nullptr);
  // Four more bytes give the second item's name and the 5 before its value, but not the value, so
  // B must not appear in the list.
  TReader Reader(Data.data(), AfterFirstItem + 4);
  EXPECT_THROW(List.ReadItems(Reader), EReadError);
  EXPECT_EQ(Names(List), (std::vector<std::string>{"A"}));
}

TEST(ConstantsStreamTest, BadStoredNameRaisesConstantsError) {
  // Written by hand, because Add refuses such a name and so could not help to produce these bytes.
  // The three bytes added last are an empty text and the list end.
  std::vector<uint8_t> Data = {1, 6, 3, '2', 'P', 'I', 5};
  const Extended Value = 6.0L;
  Data.insert(Data.end(), Value.Bytes, Value.Bytes + 10);
  Data.insert(Data.end(), {6, 0, 0});
  TConstantsList List(nullptr);
  TReader Reader(Data.data(), Data.size());
  try {
    List.ReadItems(Reader);
    ADD_FAILURE() << "no EConstantsError";
  } catch (const EConstantsError& E) {
    EXPECT_EQ(E.Message(), kIllegalNameMessage);
  }
  EXPECT_EQ(List.Count(), 0);
}

// The component stores its constants with its form and reads them back into
// its own list.
TEST(ConstantsStreamTest, ComponentFormCarriesTheConstants) {
  TQuorix Source(nullptr);
  FillSample(Source.Constants());
  const std::vector<uint8_t> Form = WriteComponentData(Source);

  TQuorix Target(nullptr);
  TConstantsList* Own = &Target.Constants();
  ReadComponentData(Target, Form);
  EXPECT_EQ(&Target.Constants(), Own);
  EXPECT_EQ(Names(Target.Constants()), Names(Source.Constants()));
  // Item 3 of the sample is the one with 300 characters, so the form has to carry texts beyond a
  // one-byte length.
  EXPECT_EQ(Target.Constants().GetConstant(3)->Text, std::string(300, 'h'));
}

}  // namespace
