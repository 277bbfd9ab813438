// The function catalogue against the README: the standard set's table and
// the two accuracy tables name exactly the rows that belong in them, the
// standard set's calls take each row's arguments, and the counts the README
// gives are the catalogue's. A function added, renamed or dropped in one and
// not the other fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quorix/functions/function_catalogue.h"

using namespace quorix;

namespace {

std::string Readme() {
  std::ifstream In(QUORIX_README_PATH);
  EXPECT_TRUE(In.good()) << QUORIX_README_PATH;
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// The cells of a table row; "\|" inside a cell is a bar of its text.
std::vector<std::string> Cells(const std::string& Line) {
  std::vector<std::string> Out;
  std::string Cell;
  for (size_t I = 1; I < Line.size(); ++I) {
    if (Line[I] == '\\' && I + 1 < Line.size() && Line[I + 1] == '|') {
      Cell += '|';
      ++I;
    } else if (Line[I] == '|') {
      Out.push_back(Cell);
      Cell.clear();
    } else {
      Cell += Line[I];
    }
  }
  return Out;
}

// The body rows of the table whose header line is Header (the separator
// line left out); empty when the README has no such table.
std::vector<std::vector<std::string>> Table(const std::string& Text, const std::string& Header) {
  std::vector<std::vector<std::string>> Rows;
  std::istringstream In(Text);
  std::string Line;
  bool Inside = false;
  while (std::getline(In, Line)) {
    const size_t Start = Line.find_first_not_of(' ');
    const std::string Trimmed = Start == std::string::npos ? "" : Line.substr(Start);
    if (!Inside) {
      Inside = Trimmed == Header;
      continue;
    }
    if (Trimmed.empty() || Trimmed[0] != '|') break;
    if (Trimmed.rfind("|---", 0) == 0) continue;
    Rows.push_back(Cells(Trimmed));
  }
  return Rows;
}

// The function names of an accuracy table's cell: its words of two letters
// or more once the bracketed notes are gone ("log(x, y)" is log, "x^2,
// x^-1 (written)" none, "hypot (SLEEF's one)" hypot).
std::vector<std::string> NamesIn(const std::string& Cell) {
  std::string Bare;
  int Depth = 0;
  for (char Ch : Cell) {
    if (Ch == '(') ++Depth;
    if (Depth == 0) Bare += Ch;
    if (Ch == ')' && Depth > 0) --Depth;
  }
  std::vector<std::string> Names;
  const std::regex Word("[a-z][a-z0-9]+");
  for (auto It = std::sregex_iterator(Bare.begin(), Bare.end(), Word); It != std::sregex_iterator(); ++It) {
    Names.push_back(It->str());
  }
  return Names;
}

std::set<std::string> RowNames(bool (*Belongs)(const TFunctionRow&)) {
  std::set<std::string> Names;
  for (const TFunctionRow& Row : FunctionCatalogue()) {
    if (Belongs(Row)) Names.emplace(Row.Name);
  }
  return Names;
}

// The names a table's function columns give; each must be a catalogue name.
std::set<std::string> TableNames(const std::vector<std::vector<std::string>>& Rows, std::vector<size_t> Columns) {
  std::set<std::string> Names;
  for (const auto& Row : Rows) {
    for (size_t Column : Columns) {
      if (Column >= Row.size()) continue;
      for (const std::string& Name : NamesIn(Row[Column])) {
        EXPECT_NE(CatalogueRow(Name), nullptr) << "the README names " << Name << ", which the catalogue lacks";
        Names.insert(Name);
      }
    }
  }
  return Names;
}

TEST(FunctionCatalogueTest, TheStandardSetsTableHasEveryStandardRowWithItsArguments) {
  const auto Rows = Table(Readme(), "| Function | Result |");
  ASSERT_FALSE(Rows.empty());
  // `name(x,y)` calls in the first column; the comparisons have none.
  const std::regex Call("`([a-z][a-z0-9]*)\\(([^)`]*)\\)`");
  std::map<std::string, int32_t> Listed;
  for (const auto& Row : Rows) {
    const std::string& First = Row.at(0);
    for (auto It = std::sregex_iterator(First.begin(), First.end(), Call); It != std::sregex_iterator(); ++It) {
      const std::string Arguments = (*It)[2];
      const auto Count = Arguments == "..." ? -1 : static_cast<int32_t>(std::ranges::count(Arguments, ',') + 1);
      Listed.emplace((*It)[1], Count);
    }
  }
  std::map<std::string, int32_t> Expected;
  for (const TFunctionRow& Row : FunctionCatalogue()) {
    if (Row.Set == TFunctionSet::Standard) Expected.emplace(Row.Name, Row.ParamCount);
  }
  EXPECT_EQ(Listed, Expected);
}

TEST(FunctionCatalogueTest, TheAccuracyTablesNameTheRowsTheyMeasure) {
  const std::string Text = Readme();
  const auto Extended = Table(Text, "| function | Calc | CalcDouble | before (Calc) |");
  const auto Vector = Table(Text, "| function | worst | function | worst |");
  ASSERT_FALSE(Extended.empty());
  ASSERT_FALSE(Vector.empty());
  EXPECT_EQ(TableNames(Extended, {0}),
            RowNames([](const TFunctionRow& Row) { return (Row.Accuracy & kAccuracyTable) != 0; }));
  EXPECT_EQ(TableNames(Vector, {0, 2}),
            RowNames([](const TFunctionRow& Row) { return (Row.Accuracy & kVectorAccuracyTable) != 0; }));
}

TEST(FunctionCatalogueTest, TheReadmeCountsTheCatalogueRows) {
  const std::string Text = Readme();
  const auto Count = [](TFunctionSet Set) {
    return std::ranges::count_if(FunctionCatalogue(), [Set](const TFunctionRow& Row) { return Row.Set == Set; });
  };
  std::smatch Match;
  ASSERT_TRUE(std::regex_search(Text, Match, std::regex("(\\d+) built-in functions")));
  EXPECT_EQ(std::stol(Match[1]), Count(TFunctionSet::Builtin));
  // The standard set's count is written as a word.
  const std::vector<std::string> Words = {"zero",    "one",     "two",       "three",    "four",     "five",
                                          "six",     "seven",   "eight",     "nine",     "ten",      "eleven",
                                          "twelve",  "thirteen", "fourteen", "fifteen",  "sixteen",  "seventeen",
                                          "eighteen", "nineteen", "twenty"};
  const auto Standard = static_cast<size_t>(Count(TFunctionSet::Standard));
  ASSERT_LT(Standard, Words.size());
  EXPECT_NE(Text.find(Words[Standard] + " more functions"), std::string::npos)
      << "the README should say \"" << Words[Standard] << " more functions\" of the standard set";
}

// The names the rows are found by: lower case, each once, and in any case.
TEST(FunctionCatalogueTest, EveryRowIsFoundByItsName) {
  std::set<std::string> Seen;
  for (const TFunctionRow& Row : FunctionCatalogue()) {
    SCOPED_TRACE(std::string(Row.Name));
    EXPECT_TRUE(Seen.emplace(Row.Name).second);
    EXPECT_TRUE(std::ranges::none_of(Row.Name, [](char Ch) { return std::isupper(static_cast<unsigned char>(Ch)); }));
    std::string Upper(Row.Name);
    for (char& Ch : Upper) Ch = static_cast<char>(std::toupper(static_cast<unsigned char>(Ch)));
    EXPECT_EQ(CatalogueRow(Row.Name), &Row);
    EXPECT_EQ(CatalogueRow(Upper), &Row);
    EXPECT_EQ(&CatalogueRow(Row.Id), &Row);
  }
  // Names are looked up among those of their length and first letter, which
  // fold by their low bits: a digit or sign shares its bucket with a letter.
  for (const char* Stranger : {"sinx", "", "3in", "Sin(", "popnstddevs", "averyveryverylongname", "\x93in"}) {
    EXPECT_EQ(CatalogueRow(Stranger), nullptr) << Stranger;
  }
  EXPECT_EQ(CatalogueRow("ExP"), &CatalogueRow(TFunctionId::Exp));
}

}  // namespace
