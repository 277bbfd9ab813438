#include "tools/csv_reader.h"

#include <cmath>
#include <limits>

#include "platform/sysutils.h"
#include "tools/decimal_text.h"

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
      if (C != Delimiter_ && C != '\n' && C != EOF)
        throw TCsvError{RecordLine_, Fields.size() + 1, "text after a closing quote"};
    } else {
      while (C != Delimiter_ && C != '\n' && C != EOF) {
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
    Text += Delimiter_;  // the separator stays in the raw text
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

// The field without quotes and blanks, into Storage when it was quoted.
std::string_view TrimmedNumber(std::string_view Raw, std::string& Storage) {
  if (!Raw.empty() && Raw.front() == '"') {
    Storage = Unquoted(Raw);
    Raw = Storage;
  }
  while (!Raw.empty() && IsBlank(Raw.front())) Raw.remove_prefix(1);
  while (!Raw.empty() && IsBlank(Raw.back())) Raw.remove_suffix(1);
  return Raw;
}

// The spellings the tool prints for the values that are no numbers, so its
// output reads back in. True when Text is one of them.
template <typename TFloat>
bool ReadNonNumberWord(std::string_view Text, TFloat& Value) {
  const bool Negative = !Text.empty() && Text.front() == '-';
  if (!Text.empty() && (Text.front() == '-' || Text.front() == '+')) Text.remove_prefix(1);
  if (EqualsIgnoringCase(Text, "inf") || EqualsIgnoringCase(Text, "infinity")) {
    Value = Negative ? -std::numeric_limits<TFloat>::infinity() : std::numeric_limits<TFloat>::infinity();
    return true;
  }
  if (EqualsIgnoringCase(Text, "nan")) {
    Value = std::numeric_limits<TFloat>::quiet_NaN();
    return true;
  }
  return false;
}

}  // namespace

const char* ReadCsvNumber(std::string_view Raw, long double& Value) {
  std::string Storage;
  Raw = TrimmedNumber(Raw, Storage);
  if (ReadNonNumberWord(Raw, Value)) return nullptr;
  // The platform's conversion would take leading blanks only; both ends are
  // trimmed above, and an empty field is no number.
  int ErrorPos = 0;
  if (Raw.empty() || !quorix::TextToFloat(Raw, Value, ErrorPos)) return "not a number";
  if (std::isinf(Value)) return "number out of range";
  return nullptr;
}

const char* ReadCsvNumber(std::string_view Raw, double& Value) {
  std::string Storage;
  Raw = TrimmedNumber(Raw, Storage);
  if (ReadNonNumberWord(Raw, Value)) return nullptr;
  return ReadDouble(Raw, Value);
}

bool IsEmptyField(std::string_view Raw) {
  std::string Storage;
  return TrimmedNumber(Raw, Storage).empty();
}

std::string CsvField(std::string_view Name, char Delimiter) {
  const char Special[] = {Delimiter, '"', '\r', '\n', '\0'};
  if (Name.find_first_of(Special) == std::string_view::npos) return std::string(Name);
  std::string Text = "\"";
  for (char C : Name) {
    if (C == '"') Text += '"';
    Text += C;
  }
  return Text + "\"";
}

}  // namespace quorix_tool
