#include "tools/csv_reader.h"

#include <cmath>
#include <limits>

#include "platform/sysutils.h"

namespace quorix_tool {

bool TCsvReader::Fill() {
  Position_ = 0;
  End_ = std::fread(Buffer_, 1, sizeof Buffer_, Input_);
  BytesRead_ += End_;
  return End_ > 0;
}

bool TCsvReader::ReadRecord(std::string& Text, std::vector<TCsvField>& Fields) {
  const size_t Start = Text.size();
  for (;;) {
    if (!ReadOne(Text, Fields)) return false;
    if (Text.size() > Start) return true;
    Fields.clear();  // an empty line
  }
}

bool TCsvReader::ReadOne(std::string& Text, std::vector<TCsvField>& Fields) {
  Fields.clear();
  if (Peek() == EOF) return false;
  RecordLine_ = Line_;
  // A "\r" belongs to the line end only right before "\n" or the end of input.
  auto EndsLine = [this](int C) {
    if (C == '\n') {
      ++Line_;
      return true;
    }
    return C == EOF;
  };
  for (;;) {
    TCsvField Field;
    Field.Start = Text.size();
    int C = Get();
    if (C == '"') {
      Text += '"';
      for (;;) {
        C = Get();
        if (C == EOF) throw TCsvError{RecordLine_, Fields.size() + 1, "quoted field not closed"};
        Text += static_cast<char>(C);
        if (C == '\n') ++Line_;
        if (C != '"') continue;
        if (Peek() != '"') break;
        Text += static_cast<char>(Get());
      }
      C = Get();
      if (C == '\r' && (Peek() == '\n' || Peek() == EOF)) C = Get();
      if (C != ',' && C != '\n' && C != EOF)
        throw TCsvError{RecordLine_, Fields.size() + 1, "text after a closing quote"};
    } else {
      while (C != ',' && C != '\n' && C != EOF) {
        if (C == '\r' && (Peek() == '\n' || Peek() == EOF)) {
          C = Get();
          break;
        }
        Text += static_cast<char>(C);
        C = Get();
      }
    }
    Field.Length = Text.size() - Field.Start;
    Fields.push_back(Field);
    if (EndsLine(C)) return true;
    Text += ',';  // the separator stays in the raw text
  }
}

std::string Unquoted(std::string_view Raw) {
  if (Raw.size() < 2 || Raw.front() != '"') return std::string(Raw);
  std::string Text;
  for (size_t I = 1; I + 1 < Raw.size(); ++I) {
    Text += Raw[I];
    if (Raw[I] == '"') ++I;  // "" stands for one quote
  }
  return Text;
}

namespace {

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

bool EqualsIgnoringCase(std::string_view Text, std::string_view Lower) {
  if (Text.size() != Lower.size()) return false;
  for (size_t I = 0; I < Text.size(); ++I) {
    char C = Text[I];
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    if (C != Lower[I]) return false;
  }
  return true;
}

}  // namespace

const char* ReadCsvNumber(std::string_view Raw, long double& Value) {
  std::string QuotedText;
  if (!Raw.empty() && Raw.front() == '"') {
    QuotedText = Unquoted(Raw);
    Raw = QuotedText;
  }
  while (!Raw.empty() && IsBlank(Raw.front())) Raw.remove_prefix(1);
  while (!Raw.empty() && IsBlank(Raw.back())) Raw.remove_suffix(1);
  // The spellings the tool prints for the values that are no numbers, so its
  // output reads back in.
  std::string_view Word = Raw;
  const bool Negative = !Word.empty() && Word.front() == '-';
  if (!Word.empty() && (Word.front() == '-' || Word.front() == '+')) Word.remove_prefix(1);
  if (EqualsIgnoringCase(Word, "inf") || EqualsIgnoringCase(Word, "infinity")) {
    Value = Negative ? -std::numeric_limits<long double>::infinity() : std::numeric_limits<long double>::infinity();
    return nullptr;
  }
  if (EqualsIgnoringCase(Word, "nan")) {
    Value = std::numeric_limits<long double>::quiet_NaN();
    return nullptr;
  }
  // The platform's conversion would take leading blanks only; both ends are
  // trimmed above, and an empty field is no number.
  int ErrorPos = 0;
  if (Raw.empty() || !quorix::TextToFloat(Raw, Value, ErrorPos)) return "not a number";
  if (std::isinf(Value)) return "number out of range";
  return nullptr;
}

std::string CsvField(std::string_view Name) {
  if (Name.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(Name);
  std::string Text = "\"";
  for (char C : Name) {
    if (C == '"') Text += '"';
    Text += C;
  }
  return Text + "\"";
}

}  // namespace quorix_tool
