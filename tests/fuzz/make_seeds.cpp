// Writes the seed corpora of the fuzz targets at build time:
//
//   make_seeds FORMULA_DIR FORM_DIR TEST_SOURCE...
//
// Formula seeds are every string literal of the test sources (the formulas of
// the tables among them), each as a bare formula, a few inputs that use
// every section and option of formula_input.h, and a call of every function
// of the catalogue. Form seeds are stored forms of
// components written by the form writer, and a few written by hand.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "formula_input.h"
#include "platform/classes.h"
#include "quorix/functions/function_catalogue.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

namespace fs = std::filesystem;
using fuzz_input::TFormulaInput;

// The literals longer than this are tables of bytes or messages, not formulas.
constexpr size_t kLongestSeed = 300;

int HexValue(char Ch) {
  if (Ch >= '0' && Ch <= '9') return Ch - '0';
  if (Ch >= 'a' && Ch <= 'f') return Ch - 'a' + 10;
  if (Ch >= 'A' && Ch <= 'F') return Ch - 'A' + 10;
  return -1;
}

// The contents of the ordinary string literals of a C++ source, escapes
// resolved. Comments, character literals and raw strings are passed over.
std::vector<std::string> StringLiterals(const std::string& Source) {
  std::vector<std::string> Literals;
  const size_t Size = Source.size();
  size_t I = 0;
  while (I < Size) {
    const char Ch = Source[I];
    if (Source.compare(I, 2, "//") == 0) {
      I = Source.find('\n', I);
      if (I == std::string::npos) break;
    } else if (Source.compare(I, 2, "/*") == 0) {
      I = Source.find("*/", I + 2);
      if (I == std::string::npos) break;
      I += 2;
    } else if (Ch == '\'') {
      ++I;
      while (I < Size && Source[I] != '\'' && Source[I] != '\n') I += Source[I] == '\\' ? 2 : 1;
      ++I;
    } else if (Ch == 'R' && I + 1 < Size && Source[I + 1] == '"') {
      const size_t Open = Source.find('(', I);
      if (Open == std::string::npos) break;
      const std::string Close = ")" + Source.substr(I + 2, Open - I - 2) + "\"";
      I = Source.find(Close, Open);
      if (I == std::string::npos) break;
      I += Close.size();
    } else if (Ch == '"') {
      std::string Text;
      ++I;
      while (I < Size && Source[I] != '"' && Source[I] != '\n') {
        if (Source[I] != '\\' || I + 1 >= Size) {
          Text += Source[I++];
          continue;
        }
        const char Escape = Source[I + 1];
        I += 2;
        switch (Escape) {
          case 'n': Text += '\n'; break;
          case 't': Text += '\t'; break;
          case 'r': Text += '\r'; break;
          case '0': Text += '\0'; break;
          case 'x': {
            int Value = 0;
            while (I < Size && HexValue(Source[I]) >= 0) Value = Value * 16 + HexValue(Source[I++]);
            Text += static_cast<char>(Value);
            break;
          }
          default: Text += Escape;
        }
      }
      ++I;
      if (!Text.empty() && Text.size() <= kLongestSeed) Literals.push_back(Text);
    } else {
      ++I;
    }
  }
  return Literals;
}

class TSeedWriter {
 public:
  explicit TSeedWriter(fs::path Directory) : Directory_(std::move(Directory)) { fs::create_directories(Directory_); }

  void Add(const std::string& Bytes) {
    if (!Seen_.insert(Bytes).second) return;
    char Name[32];
    std::snprintf(Name, sizeof Name, "seed-%05zu", Seen_.size());
    std::ofstream(Directory_ / Name, std::ios::binary) << Bytes;
  }
  void Add(const std::vector<uint8_t>& Bytes) { Add(std::string(Bytes.begin(), Bytes.end())); }
  size_t Count() const { return Seen_.size(); }

 private:
  fs::path Directory_;
  std::set<std::string> Seen_;
};

std::string Tail(std::initializer_list<uint8_t> Bytes) { return std::string(Bytes.begin(), Bytes.end()); }

// A value of the tail given as the 10 bytes of an Extended.
std::string RawValue(uint64_t Significand, uint16_t SignExponent) {
  const Extended E = Extended::FromBits(Significand, SignExponent);
  return std::string(1, '\xC0') + std::string(reinterpret_cast<const char*>(E.Bytes), sizeof E.Bytes);
}

void AddFormulaSeeds(TSeedWriter& Seeds) {
  using namespace fuzz_input;
  const std::string NoOptions = Tail({0, 0});
  const TFormulaInput Inputs[] = {
      {"sqrt(abs(x/2.5))*cos(x)", {"X"}, {}, {}, NoOptions},
      {"pix*2+e-rate/r2", {}, {"PIX", "E"}, {"RATE=1/4", "r2"}, NoOptions},
      {"ext(1,2,3)+ext2(x,y)*ext(x)", {}, {}, {}, Tail({kExternalFunctions, 0})},
      {"sin(ext(x,y,sin(ext2(x,y))))+ext(1,2,3,4,5,6,7,8,9)", {}, {}, {}, Tail({kExternalFunctions, 0})},
      {"x+y", {"X", "2Y"}, {}, {}, NoOptions},
      {"a.b+1", {}, {}, {}, Tail({kRecompile, 0})},
      {"z+x", {}, {}, {}, Tail({kRejectSomeNames, 0})},
      {"1+", {}, {}, {}, Tail({kTranslateMessages, 0})},
      {"sin(1,2)", {}, {}, {}, Tail({kTranslateMessages, 0})},
      {"fact(x)+bico(y,3)", {"x", "y"}, {}, {}, Tail({kLongLoops | kSetParameters, 0, 0x13, 0x14})},
      {"x/y", {}, {}, {}, Tail({0, 0x03, 1, 3})},            // 1/0, rounding towards zero
      {"x*y+x", {}, {}, {}, Tail({0, 0x09, 5, 6})},          // 53 bits, rounding down
      {"x*y-1", {}, {}, {}, Tail({0, 0x06, 9, 9})},          // 24 bits, rounding up
      {"x+1", {}, {}, {}, Tail({0, 0}) + RawValue(0x4000000000000000ULL, 0x3FFF)},  // an unnormal
      {"x+1", {}, {}, {}, Tail({0, 0}) + RawValue(0x8000000000000001ULL, 0x0000)},  // a pseudo-denormal
      {"sqrt(x)*ln(x)", {}, {}, {}, Tail({0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0xF0, 0x7F})},  // a double: infinity
      {"max(x,y,z)-min(x,y,z)+mean(x,y,z)*variance(x,y,z)", {}, {}, {}, Tail({kRecompile, 0})},
      {"x^y+power(x,y)+2^0.5", {}, {}, {}, Tail({kRecompile, 0, 5, 7})},
      // The standard set and its comparisons, under the caller's rounding modes.
      {"floor(x)+ceil(y)-round(x*y)+trunc(x)*frac(y)", {}, {}, {}, Tail({kStandardSet, 0x01, 5, 6})},
      {"mod(x,y)+atan2(y,x)+hypot(x,y)+cbrt(x)", {}, {}, {}, Tail({kStandardSet | kRecompile, 0x02, 12, 7})},
      {"clamp(x,-1,1)+sum(x,y,1)+and(x,y)+or(x,0)+not(y)", {}, {}, {}, Tail({kStandardSet, 0x0B, 16, 3})},
      {"if(x>0,sqrt(x),ln(-x))+(x<=y)-(x<>y)*(x=y)+(x>=1)", {}, {}, {}, Tail({kStandardSet, 0x07, 2, 4})},
      {"if(x,if(y<x,x,y),if(y,fact(y),bico(x,y)))", {}, {}, {}, Tail({kStandardSet, 0, 3, 0x13})},
      {"0X1F<x=0B1", {"X<1"}, {}, {}, Tail({kStandardSet, 0})},
  };
  for (const TFormulaInput& Input : Inputs) Seeds.Add(Encode(Input));

  // Every function of the catalogue alone, with its row's number of
  // arguments (three for any number), and the standard set for its rows.
  for (const TFunctionRow& Row : FunctionCatalogue()) {
    const int32_t Count = Row.ParamCount < 0 ? 3 : Row.ParamCount;
    std::string Call = std::string(Row.Name) + "(";
    for (int32_t I = 0; I < Count; ++I) Call += (I > 0 ? ",a" : "a") + std::to_string(I);
    Call += ")";
    const uint8_t Options = Row.Set == TFunctionSet::Standard ? kStandardSet : 0;
    Seeds.Add(Encode({Call, {}, {}, {}, Tail({Options, 0})}));
  }

  // Twenty parameters: indexes 13 and beyond take the 32-bit displacement.
  std::string Sum = "A0";
  for (int I = 1; I < 20; ++I) Sum += "+A" + std::to_string(I);
  Seeds.Add(Sum);
  // Deep enough that the x87 stack needs parking.
  std::string Deep = "x";
  for (int I = 0; I < 12; ++I) Deep = "(x+y)*sin(" + Deep + ")";
  Seeds.Add(Deep);
  // The same deep enough in both arms of if, with values waiting below it.
  Seeds.Add(Encode({"(x+1)*sin((y+1)*sin(if(x<y," + Deep + ",x-" + Deep + ")))", {}, {}, {},
                    Tail({kStandardSet, 0})}));
}

// A component's stored form, as the writer makes it.
std::vector<uint8_t> FormOf(const std::string& ComponentName, const std::string& Formula,
                            const std::vector<std::string>& Parameters,
                            const std::vector<std::pair<std::string, long double>>& Constants) {
  TQuorix Q(nullptr);
  Q.Name = ComponentName;
  Q.SetFormula(Formula);
  for (const std::string& Name : Parameters) Q.Parameters().Add(Name);
  for (const auto& [Name, Value] : Constants) Q.Constants().Add(Name, "", Value);
  return WriteComponentData(Q);
}

void AddFormSeeds(TSeedWriter& Seeds) {
  // The demonstration program's form: an empty formula and an empty constant list.
  Seeds.Add(FormOf("Quorix1", "", {}, {}));
  Seeds.Add(FormOf("Quorix1", "sqrt(abs(x/2.5))*cos(x)", {"X"}, {{"RATE", 0.25L}, {"TINY", 1E-4000L}}));
  Seeds.Add(FormOf("Q", "max(x,y)*-y^2+fact(3)", {"X", "Y"},
                   {{"NAN", std::numeric_limits<long double>::quiet_NaN()},
                    {"INF", std::numeric_limits<long double>::infinity()}}));
  // Long strings take the four-byte length form.
  std::string Long = "x";
  for (int I = 0; I < 60; ++I) Long += "+sin(x)";
  Seeds.Add(FormOf("Quorix2", Long, {"X", std::string(300, 'P')}, {{std::string(300, 'C'), 1.0L / 3.0L}}));

  // A constant whose value is stored as an integer, which the reader accepts.
  std::vector<uint8_t> Data;
  TWriter Writer(Data);
  Writer.WriteSignature();
  Writer.WriteStr("TQuorix");
  Writer.WriteStr("Quorix1");
  Writer.WritePropName("Formula");
  Writer.WriteString("k*2");
  Writer.WritePropName("Constants.Items");
  Writer.WriteListBegin();
  Writer.WriteString("K");
  Writer.WriteInteger(-129);
  Writer.WriteString("");
  Writer.WriteListEnd();
  Writer.WriteListEnd();
  Writer.WriteListEnd();
  Seeds.Add(Data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_seeds FORMULA_DIR FORM_DIR TEST_SOURCE...\n");
    return 2;
  }
  TSeedWriter FormulaSeeds(argv[1]);
  TSeedWriter FormSeeds(argv[2]);
  for (int I = 3; I < argc; ++I) {
    std::ifstream In(argv[I], std::ios::binary);
    const std::string Source((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    for (const std::string& Literal : StringLiterals(Source)) FormulaSeeds.Add(Literal);
  }
  AddFormulaSeeds(FormulaSeeds);
  AddFormSeeds(FormSeeds);
  std::printf("%zu formula seeds, %zu form seeds\n", FormulaSeeds.Count(), FormSeeds.Count());
  return 0;
}
