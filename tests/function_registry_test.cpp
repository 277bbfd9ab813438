// The function registry and the built-in table as a new component has them.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "quorix/image/function_templates.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// Only ASCII letters fold: a lookup may differ from the registered name in the case of a to z and
// still match, while any other byte has to be identical.
TEST(FunctionRegistryTest, LookupIgnoresTheCaseOfLettersOnly) {
  TQuorix Q(nullptr);
  for (const char* Spelling : {"sin", "Sin", "SIN"}) {
    SCOPED_TRACE(Spelling);
    EXPECT_TRUE(Q.Functions.Exists(Spelling));
    EXPECT_EQ(Q.Functions.IndexOf(Spelling), 0);
  }
  EXPECT_FALSE(Q.Functions.Exists("sine"));
  EXPECT_EQ(Q.Functions.IndexOf("sine"), -1);

  // Bytes outside a..z are compared exactly: "\xe4" and "\xc4" stay different.
  Q.Functions.Add("f\xe4", 1, 0, 0, "", 0, 0, nullptr, 0, 0, 0, 0, 0);
  // The F folds to match the registered f while the byte after it is unchanged, so the lookup
  // succeeds. Below, the f matches and the second byte differs, so it fails.
  EXPECT_TRUE(Q.Functions.Exists("F\xe4"));
  EXPECT_FALSE(Q.Functions.Exists("f\xc4"));
  // The component's own copy of the records finds the built-in names as the shared one did.
  EXPECT_EQ(Q.Functions.IndexOf("f\xe4"), Q.Functions.Count() - 1);
  EXPECT_EQ(Q.Functions.IndexOf("cos"), 1);
  // The function added above took the last index, which moves the last built-in to Count() - 2:
  // with 36 built-ins and one addition, index 35 of 37.
  EXPECT_EQ(Q.Functions.IndexOf("POPNSTDDEV"), Q.Functions.Count() - 2);
  // Each stored name must lead back to its own index. Two entries sharing a name would fail here,
  // since one lookup can return only one of their indexes.
  for (int32_t I = 0; I < Q.Functions.Count(); ++I) {
    const std::string& Name = Q.Functions.GetFunction(I)->Name;
    EXPECT_EQ(Q.Functions.IndexOf(Name), I) << Name;
    EXPECT_EQ(Q.Functions.IndexOf(LowerCase(Name)), I) << Name;
  }
  EXPECT_EQ(Q.Functions.IndexOf(""), -1);
}

TEST(FunctionRegistryTest, RegisteringANameAgainOverwritesInPlace) {
  TQuorix Q(nullptr);
  const int32_t CountBefore = Q.Functions.Count();
  // The name matches the built-in at index 0 despite its case, so the entry there takes the new
  // parameter count and description, and the count of functions and the index stay as they were.
  Q.AddFunction("Sin", 2, 0, 1, "mine", 2, 1, nullptr, 0, 0, 0, 0, 0);
  EXPECT_EQ(Q.Functions.Count(), CountBefore);
  const TFunction* Sin = Q.Functions.GetFunction(0);
  ASSERT_NE(Sin, nullptr);
  EXPECT_EQ(Sin->Name, "SIN");
  EXPECT_EQ(Sin->ParamCount, 2);
  EXPECT_EQ(Sin->Description, "mine");
}

TEST(FunctionRegistryTest, IndexesPastTheEndGiveNothingNegativeOnesRaise) {
  TQuorix Q(nullptr);
  const int32_t Count = Q.Functions.Count();
  // One past the last index answers 0 rather than -1, because -1 is a real parameter count, as the
  // last built-in shows below.
  EXPECT_EQ(Q.Functions.GetParamCount(Count), 0);
  EXPECT_EQ(Q.Functions.GetFunction(Count), nullptr);
  EXPECT_EQ(Q.Functions.GetParamCount(Count - 1), -1);  // popnstddev
  EXPECT_THROW(Q.Functions.GetFunction(-1), EListError);
  EXPECT_THROW(Q.Functions.GetParamCount(-1), EListError);
}

TEST(FunctionRegistryTest, ListFunctionsOfANewComponent) {
  TQuorix Q(nullptr);
  TStringList Lines;
  Q.ListFunctions(Lines);
  ASSERT_EQ(Lines.Count(), 144);
  EXPECT_EQ(Lines[0], "Function : SIN");
  EXPECT_EQ(Lines[1], "Number of Parameters : 1");
  EXPECT_EQ(Lines[2], "Description : Returns the sine of the angle x (x in radians).");
  EXPECT_EQ(Lines[3], "");
  EXPECT_EQ(Lines[140], "Function : POPNSTDDEV");
  EXPECT_EQ(Lines[141], "Number of Parameters : -1");
  EXPECT_EQ(Lines[142],
            "Description : Calculates the population standard deviation ( sqrt(popnvariance) )");

  struct Row {
    int32_t Index;
    const char* Name;
    const char* Count;
    const char* Description;
  };
  const Row Rows[] = {
      {27, "MIN", "-1", "Returns the smallest signed value in the array"},
      {26, "BICO", "2",
       "Returns the binominal coefficient for (N over K) =  N! / ( K! * (N-K)! )"},
      {29, "POWER", "2",
       "Returns the Base raised to the power of exponent (Base is first parameter)"},
      {22, "NEGATE", "1", "Returns the negative value of x. (- x)"},
      {25, "FACT", "1", "Returns the faculty (!) of x. (e.g. fact(5)= 5! = 5*4*3*2*1)"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    EXPECT_EQ(Lines[4 * R.Index], std::string("Function : ") + R.Name);
    EXPECT_EQ(Lines[4 * R.Index + 1], std::string("Number of Parameters : ") + R.Count);
    EXPECT_EQ(Lines[4 * R.Index + 2], std::string("Description : ") + R.Description);
    EXPECT_EQ(Lines[4 * R.Index + 3], "");
  }
}

TEST(FunctionRegistryTest, ListFunctionsEmptiesAnExistingListAndCreatesAMissingOne) {
  TQuorix Q(nullptr);
  TStringList Existing{"old line", "another"};
  TStringList* Variable = &Existing;
  Q.ListFunctions(Variable);
  // A list that is passed in is refilled in place: the pointer still names the same object and the
  // two old lines are gone.
  EXPECT_EQ(Variable, &Existing);
  EXPECT_EQ(Existing.Count(), 4 * Q.Functions.Count());
  EXPECT_EQ(Existing[0], "Function : SIN");

  TStringList* Missing = nullptr;
  Q.ListFunctions(Missing);
  // The caller owns a list created for it. Taking ownership before the assertion frees the list on
  // every way out of the test, and a null pointer does no harm here.
  std::unique_ptr<TStringList> Owned(Missing);
  ASSERT_NE(Missing, nullptr);
  EXPECT_EQ(Missing->Count(), 144);
}

TEST(FunctionRegistryTest, TemplateRowsPointAtTemplatesOfTheirOwnLength) {
  TQuorix Q(nullptr);
  int32_t TemplateRows = 0;
  std::set<int> FlagValues;
  for (int32_t I = 0; I < Q.Functions.Count(); ++I) {
    const TFunction* F = Q.Functions.GetFunction(I);
    SCOPED_TRACE(F->Name);
    FlagValues.insert(F->Flags);
    EXPECT_EQ(F->External, 0);
    EXPECT_EQ(F->SaveFPU, 0);
    EXPECT_EQ(F->ArgsByEBX, 0);
    // ArgsOnStack tells the two kinds of row apart: a nonzero value means the row's code is a
    // template, zero means it has a size but no code pointer.
    if (F->ArgsOnStack != 0) {
      ++TemplateRows;
      // Templates are looked up by lower-case name, while the registry stores names in upper case.
      std::string Lower = F->Name;
      for (char& C : Lower) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
      const auto Bytes = FunctionTemplate(Lower);
      // This compares addresses, not contents: the row must point at the template's own bytes, so
      // a copy would fail.
      EXPECT_EQ(F->Code, static_cast<const void*>(Bytes.data()));
      EXPECT_EQ(F->CodeSize, static_cast<int32_t>(Bytes.size()));
      // An empty template could satisfy the two checks above with a null pointer and size zero;
      // this one rules that out.
      EXPECT_NE(F->Code, nullptr);
    } else {
      EXPECT_EQ(F->Code, nullptr);
      // mov edx (5) and the body: at most 60 bytes for the statistics, 203 for power.
      EXPECT_EQ(F->CodeSize, F->Name == "POWER" ? 208 : 100);
    }
  }
  // The exact count keeps the template checks from passing unnoticed when too few rows reach them;
  // the other 9 of the 36 take the else branch.
  EXPECT_EQ(TemplateRows, 27);
  // The set holds distinct values over all rows, so a new flag value or the loss of one fails, but
  // a row switching between listed values can go unnoticed.
  EXPECT_EQ(FlagValues, (std::set<int>{0, 1, 2, 11, 15, 128, 129}));
}

}  // namespace
