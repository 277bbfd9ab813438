// Records of a CSV stream, read a buffer at a time so a file of any size
// streams through in constant memory.
//
//   record = field {delimiter field} line-end
//   field  = {any character but the delimiter and a line end}
//          | '"' {any character but '"' | '""'} '"'   (line ends included)
//
// A line end is "\n" or "\r\n"; the last line may lack it. Empty lines are
// skipped. A field keeps its raw text (quotes included), so a record can be
// written out again exactly as it came in. The delimiter is "," unless
// the reader is given another.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quorix_tool {

// Where a field lies in the text its record was appended to.
struct TCsvField {
  size_t Start = 0;
  size_t Length = 0;
};

// A record that does not follow the grammar: its first line, the 1-based
// field, and what is wrong.
struct TCsvError {
  long Line = 0;
  size_t Column = 0;
  std::string Problem;
};

class TCsvReader {
 public:
  explicit TCsvReader(std::FILE* Input, char Delimiter = ',') : Input_(Input), Delimiter_(Delimiter) {}
  TCsvReader(const TCsvReader&) = delete;
  TCsvReader& operator=(const TCsvReader&) = delete;

  // Appends the next record's raw text, without its line end, to Text and
  // sets Fields to its fields' places in Text. False at the end of the input
  // (Text then as it was). Throws TCsvError for a quote that is never closed
  // or text after a closing quote.
  bool ReadRecord(std::string& Text, std::vector<TCsvField>& Fields);
  // The line on which the record last read begins, 1-based.
  long RecordLine() const { return RecordLine_; }
  // Bytes taken from the input so far.
  uint64_t BytesRead() const { return BytesRead_; }

 private:
  int Peek() {
    if (Position_ == End_ && !Fill()) return EOF;
    return static_cast<unsigned char>(Buffer_[Position_]);
  }
  int Get() {
    const int C = Peek();
    if (C != EOF) ++Position_;
    return C;
  }
  bool Fill();
  // Reads one record; it may be empty (an empty line).
  bool ReadOne(std::string& Text, std::vector<TCsvField>& Fields);

  std::FILE* Input_;
  char Delimiter_;
  char Buffer_[1 << 16];
  size_t Position_ = 0;
  size_t End_ = 0;
  uint64_t BytesRead_ = 0;
  long Line_ = 1;
  long RecordLine_ = 0;
};

// The text of a field: the raw text without its quotes, "" read as ".
std::string Unquoted(std::string_view Raw);

// A field as a value for the formula: blanks around it are ignored, the
// number is a decimal as the formula language writes one (sign, digits,
// fraction, exponent) or one of inf, -inf, +inf, nan in any case. Returns
// nullptr on success, else the problem ("not a number", "number out of range").
const char* ReadCsvNumber(std::string_view Raw, long double& Value);
// The same field read straight to the nearest double (ReadDouble): a number
// beyond the double's range is "number out of range".
const char* ReadCsvNumber(std::string_view Raw, double& Value);

// Name as a field: quoted when it holds the delimiter, a quote or a line end.
std::string CsvField(std::string_view Name, char Delimiter = ',');

// Whether a field holds nothing but blanks, quoted or not.
bool IsEmptyField(std::string_view Raw);

}  // namespace quorix_tool
