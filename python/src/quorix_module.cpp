// quorix._quorix: the Python face of TQuorix. It converts and checks the
// arguments, releases the GIL and calls the very CalcColumns a C++ user
// calls; all arithmetic stays in the component. The package
// (quorix/__init__.py) adds the exception classes, evaluation over mappings,
// pickling and the cache of quorix.evaluate on top.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <quorix/quorix.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using quorix::TBulkEngine;
using quorix::TBulkOptions;
using quorix::TBulkPrecision;
using quorix::TQuorix;

// Rows of a call's first chunk; each later chunk doubles until one takes
// about kChunkSeconds, so that Ctrl-C is seen within a fraction of a second
// whatever a row costs, while the chunks stay long beside a call's set-up.
constexpr size_t kFirstChunkRows = size_t{1} << 16;
constexpr size_t kLargestChunkRows = size_t{1} << 26;
constexpr double kChunkSeconds = 0.02;

std::string Upper(std::string_view Text) {
  std::string Result(Text);
  for (char& Ch : Result) {
    if (Ch >= 'a' && Ch <= 'z') Ch = static_cast<char>(Ch - 'a' + 'A');
  }
  return Result;
}

[[noreturn]] void Raise(PyObject* Type, const std::string& Message) {
  PyErr_SetString(Type, Message.c_str());
  throw py::error_already_set();
}

std::string TypeName(py::handle Value) { return py::str(py::type::of(Value).attr("__name__")); }

// The package's own exception classes: the package is imported by the time
// anything raises.
py::object PackageAttribute(const char* Name) { return py::module_::import("quorix").attr(Name); }

// numpy's spelling of a shape: (), (3,), (2, 3).
std::string ShapeText(const std::vector<py::ssize_t>& Shape) {
  if (Shape.size() == 1) return "(" + std::to_string(Shape[0]) + ",)";
  std::string Text;
  for (py::ssize_t Size : Shape) Text += (Text.empty() ? "" : ", ") + std::to_string(Size);
  return "(" + Text + ")";
}

std::vector<py::ssize_t> ShapeOf(const py::array& Array) {
  return std::vector<py::ssize_t>(Array.shape(), Array.shape() + Array.ndim());
}

// The parameters as the user typed them: the text with its blanks removed
// (as SetFormula removes them), cut at every character that ends a name;
// the first token whose upper case is a parameter gives its spelling.
std::vector<std::string> SpelledNames(const std::string& Text, const std::vector<std::string>& Keys,
                                      bool Comparisons) {
  std::string Joined;
  for (char Ch : Text) {
    if (Ch != ' ') Joined.push_back(Ch);
  }
  const std::string_view Separators = Comparisons ? "+-*/^(),<>=" : "+-*/^(),";
  std::vector<std::string> Names = Keys;
  std::vector<bool> Found(Keys.size(), false);
  size_t Start = 0;
  while (Start <= Joined.size()) {
    size_t End = Joined.find_first_of(Separators, Start);
    if (End == std::string::npos) End = Joined.size();
    const std::string Token = Joined.substr(Start, End - Start);
    const std::string Key = Upper(Token);
    for (size_t J = 0; J < Keys.size(); ++J) {
      if (!Found[J] && Keys[J] == Key) {
        Names[J] = Token;
        Found[J] = true;
      }
    }
    Start = End + 1;
  }
  return Names;
}

std::string JoinNames(const std::vector<std::string>& Names) {
  std::string Result;
  for (const std::string& Name : Names) Result += (Result.empty() ? "" : ", ") + Name;
  return Result;
}

// ---- The options of a call ------------------------------------------------------

struct TCallOptions {
  unsigned Threads = 0;  // 0: up to CurrentThreads(), as the rows pay for
  std::optional<TBulkPrecision> Precision;
  bool Checked = false;
  py::object Out = py::none();
};

unsigned ReadThreads(py::handle Value) {
  if (Value.is_none()) return 0;
  if (PyBool_Check(Value.ptr()) || PyIndex_Check(Value.ptr()) == 0) {
    Raise(PyExc_TypeError, "threads must be None or a whole number, not " + TypeName(Value));
  }
  const auto Count = py::reinterpret_borrow<py::object>(Value).cast<long long>();
  if (Count < 1) Raise(PyExc_ValueError, "threads must be at least 1, not " + std::to_string(Count));
  constexpr long long kMostThreads = 1 << 16;  // far beyond any machine; CalcColumns caps at the hardware's
  return static_cast<unsigned>(std::min(Count, kMostThreads));
}

std::optional<TBulkPrecision> ReadPrecision(py::handle Value) {
  if (Value.is_none()) return std::nullopt;
  if (!py::isinstance<py::str>(Value)) {
    Raise(PyExc_TypeError, "precision must be 'double' or 'extended', not " + TypeName(Value));
  }
  const auto Name = py::reinterpret_borrow<py::object>(Value).cast<std::string>();
  if (Name == "double") return TBulkPrecision::Double;
  if (Name == "extended") return TBulkPrecision::Extended;
  Raise(PyExc_ValueError, "precision must be 'double' or 'extended', not '" + Name + "'");
}

bool ReadChecked(py::handle Value) {
  if (PyBool_Check(Value.ptr())) return Value.ptr() == Py_True;
  if (py::isinstance(Value, py::module_::import("numpy").attr("bool_"))) {
    return py::reinterpret_borrow<py::object>(Value).cast<bool>();
  }
  Raise(PyExc_TypeError, "checked must be True or False, not " + TypeName(Value));
}

// ---- Columns ----------------------------------------------------------------------

// A column as the rows read it after broadcasting: row i reads
// Data[i * Stride] (Stride 0: one value for every row).
template <class TValue>
struct TColumn {
  const TValue* Data = nullptr;
  py::ssize_t Stride = 1;
};

struct TNumpy {
  py::module_ Module = py::module_::import("numpy");
  py::object AsArray = Module.attr("asarray");
  py::object BroadcastTo = Module.attr("broadcast_to");
  py::object AsContiguous = Module.attr("ascontiguousarray");
  py::object CopyTo = Module.attr("copyto");
  py::object Require = Module.attr("require");
  py::dtype Double = py::dtype::of<double>();
  py::dtype LongDouble = py::dtype::of<long double>();
};

const TNumpy& Numpy() {
  // Kept to the interpreter's end: numpy outlives every call.
  static const TNumpy* Instance = new TNumpy();
  return *Instance;
}

bool IsLongDouble(const py::dtype& Type) { return Type.kind() == 'f' && Type.itemsize() == sizeof(long double); }

// The column as an array of a real dtype, or a TypeError that names it.
py::array RealArray(py::handle Value, const std::string& Name) {
  py::array Array = py::isinstance<py::array>(Value) ? py::reinterpret_borrow<py::array>(Value)
                                                     : py::array(Numpy().AsArray(Value));
  const char Kind = Array.dtype().kind();
  if (Kind == 'f' || Kind == 'i' || Kind == 'u' || Kind == 'b') return Array;
  const std::string Type = py::str(py::object(Array.dtype()));
  if (Kind == 'c') Raise(PyExc_TypeError, "column " + Name + " is complex (" + Type + "): only real values evaluate");
  Raise(PyExc_TypeError, "column " + Name + " has the non-numeric dtype " + Type);
}

// A whole-number column of 64 bits in doubles: every value must convert
// exactly, or the call stops before any row runs.
void CheckExactInDoubles(const py::array& Original, const py::array& Converted, const std::string& Name) {
  const bool Signed = Original.dtype().kind() == 'i';
  // In native byte order, C order and aligned, as the loop reads them.
  const py::array Values = Numpy().Require(Original, py::dtype(Signed ? "int64" : "uint64"), "CA");
  const py::array Doubles = Numpy().Require(Converted, Numpy().Double, "CA");
  const auto Count = static_cast<size_t>(Values.size());
  const auto* Rounded = static_cast<const double*>(Doubles.data());
  for (size_t I = 0; I < Count; ++I) {
    // long double holds every 64-bit whole number exactly.
    const long double Exact = Signed ? static_cast<long double>(static_cast<const int64_t*>(Values.data())[I])
                                     : static_cast<long double>(static_cast<const uint64_t*>(Values.data())[I]);
    if (static_cast<long double>(Rounded[I]) != Exact) {
      const std::string Text = py::str(Values.attr("flat")[py::int_(I)]);
      Raise(PyExc_ValueError, "column " + Name + " holds " + Text +
                                  ", which float64 cannot represent exactly: pass np.longdouble for 64-bit integers");
    }
  }
}

// The column in the call's dtype: float64 and longdouble columns as they
// are, everything else converted (exactly, or a ValueError).
py::array InCallType(const py::array& Array, bool LongDoubles, const std::string& Name) {
  const py::dtype Target = LongDoubles ? Numpy().LongDouble : Numpy().Double;
  if (Array.dtype().equal(Target)) return Array;
  py::array Converted = Numpy().AsArray(Array, Target);
  const py::dtype Source = Array.dtype();
  if (!LongDoubles && (Source.kind() == 'i' || Source.kind() == 'u') && Source.itemsize() > 4) {
    CheckExactInDoubles(Array, Converted, Name);
  }
  return Converted;
}

// numpy's broadcasting: the shapes aligned at their last dimension, a size
// 1 stretching to the other's. Empty when they do not broadcast.
std::optional<std::vector<py::ssize_t>> Broadcast(std::vector<py::ssize_t> Shape, const std::vector<py::ssize_t>& Other) {
  if (Other.size() > Shape.size()) Shape.insert(Shape.begin(), Other.size() - Shape.size(), 1);
  const size_t Offset = Shape.size() - Other.size();
  for (size_t I = 0; I < Other.size(); ++I) {
    py::ssize_t& Size = Shape[Offset + I];
    if (Other[I] == Size || Other[I] == 1) continue;
    if (Size != 1) return std::nullopt;
    Size = Other[I];
  }
  return Shape;
}

// The one stride, in values, that walks Array broadcast to Shape in C
// order; none when its strides do not line up (the column is then copied).
template <class TValue>
std::optional<py::ssize_t> LinearStride(const py::array& Array, const std::vector<py::ssize_t>& Shape) {
  if (reinterpret_cast<uintptr_t>(Array.data()) % alignof(TValue) != 0) return std::nullopt;
  const size_t Offset = Shape.size() - static_cast<size_t>(Array.ndim());
  std::optional<py::ssize_t> Inner;  // the stride of the dimension to the right
  py::ssize_t InnerSize = 1;
  py::ssize_t Stride = 0;
  for (size_t I = Shape.size(); I-- > 0;) {
    if (Shape[I] == 1) continue;
    py::ssize_t Step = 0;
    if (I >= Offset && Array.shape(static_cast<py::ssize_t>(I - Offset)) != 1) {
      const py::ssize_t Bytes = Array.strides(static_cast<py::ssize_t>(I - Offset));
      if (Bytes % static_cast<py::ssize_t>(sizeof(TValue)) != 0) return std::nullopt;
      Step = Bytes / static_cast<py::ssize_t>(sizeof(TValue));
    }
    if (!Inner) {
      Stride = Step;
    } else if (Step != *Inner * InnerSize) {
      return std::nullopt;
    }
    Inner = Step;
    InnerSize = Shape[I];
  }
  return Stride;
}

std::pair<uintptr_t, uintptr_t> ByteRange(const void* Data, py::ssize_t Stride, size_t Count, size_t Size) {
  const auto First = reinterpret_cast<uintptr_t>(Data);
  const auto Span = static_cast<uintptr_t>((Stride < 0 ? -Stride : Stride)) * (Count - 1) * Size;
  return Stride < 0 ? std::pair{First - Span, First + Size} : std::pair{First, First + Span + Size};
}

// ---- Running the rows -------------------------------------------------------------

// The first fault of a checked call, with its row in the whole call.
struct TFault {
  const char* Class = nullptr;  // InvalidOperation, DivisionByZero, Overflow
  std::string Message;
  size_t Row = 0;
};

// The fault's Row counts from the chunk's first row; its message says the
// row of the whole call.
void NoteFault(const quorix::EMathError& Error, const char* Class, size_t First, TFault& Fault) {
  if (Fault.Class != nullptr) return;
  if (Error.Row == quorix::EMathError::kNoRow) throw;
  static constexpr std::string_view kInRow = " in row ";
  const std::string& Text = Error.Message();
  Fault.Class = Class;
  Fault.Row = First + Error.Row;
  Fault.Message = Text.substr(0, Text.rfind(kInRow)) + std::string(kInRow) + std::to_string(Fault.Row);
}

template <class TValue>
void RunRows(const TQuorix& Component, const std::vector<TColumn<TValue>>& Columns, size_t Count, TValue* Results,
             const TBulkOptions& Options, TFault& Fault) {
  constexpr size_t kFewColumns = 16;
  const TValue* FewPointers[kFewColumns];
  std::ptrdiff_t FewStrides[kFewColumns];
  std::vector<const TValue*> ManyPointers;
  std::vector<std::ptrdiff_t> ManyStrides;
  const TValue** Pointers = FewPointers;
  std::ptrdiff_t* Strides = FewStrides;
  if (Columns.size() > kFewColumns) {
    ManyPointers.resize(Columns.size());
    ManyStrides.resize(Columns.size());
    Pointers = ManyPointers.data();
    Strides = ManyStrides.data();
  }
  for (size_t J = 0; J < Columns.size(); ++J) Strides[J] = Columns[J].Stride;
  const std::span<const TValue* const> ColumnSpan(Pointers, Columns.size());
  const std::span<const std::ptrdiff_t> StrideSpan(Strides, Columns.size());
  size_t ChunkRows = kFirstChunkRows;
  for (size_t First = 0; First < Count;) {
    const size_t Rows = std::min(ChunkRows, Count - First);
    const bool Last = First + Rows == Count;
    std::chrono::duration<double> Took{};
    {
      py::gil_scoped_release Release;
      std::chrono::steady_clock::time_point Start;
      if (!Last) Start = std::chrono::steady_clock::now();
      for (size_t J = 0; J < Columns.size(); ++J) {
        Pointers[J] = Columns[J].Data + static_cast<py::ssize_t>(First) * Columns[J].Stride;
      }
      try {
        Component.CalcColumns(ColumnSpan, StrideSpan, Rows, Results + First, Options);
      } catch (const quorix::EInvalidOp& Error) {
        NoteFault(Error, "InvalidOperation", First, Fault);
      } catch (const quorix::EZeroDivide& Error) {
        NoteFault(Error, "DivisionByZero", First, Fault);
      } catch (const quorix::EOverflow& Error) {
        NoteFault(Error, "Overflow", First, Fault);
      }
      if (!Last) Took = std::chrono::steady_clock::now() - Start;
    }
    First += Rows;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (Took.count() < kChunkSeconds) ChunkRows = std::min(ChunkRows * 2, kLargestChunkRows);
  }
}

// ---- The compiled formula ---------------------------------------------------------

using TConstants = std::vector<std::pair<std::string, py::array_t<long double>>>;

// One compiled formula and what made it, so that it can be shown and made
// again (pickling by text, options and constants).
class TFormulaCore {
 public:
  TFormulaCore(std::string Text, bool Standard, const TConstants& Constants,
               std::optional<std::vector<std::string>> FixedParameters)
      : Text_(std::move(Text)), Standard_(Standard), Component_(std::make_unique<TQuorix>(nullptr)) {
    if (Standard_) Component_->AddStandardFunctions();
    try {
      for (const auto& [Name, Value] : Constants) {
        if (Value.size() != 1) Raise(PyExc_ValueError, "constant " + Name + " must be one number");
        Component_->AddConstant(Name, "", *Value.data());
      }
      if (FixedParameters) {
        quorix::TStringList Lines;
        for (const std::string& Name : *FixedParameters) Lines.Add(Name);
        Component_->SetParameters(Lines);
        // A fixed list is the whole list: a name outside it is error 7.
        Component_->OnValidateParameter = [](TQuorix*, const std::string&, bool& Valid) { Valid = false; };
      }
      Component_->SetFormula(Text_);
      quorix::TQuorixError Error;
      Component_->Compile(Error);
      if (Error.Code != 0) {
        py::object FormulaError = PackageAttribute("FormulaError");
        const int32_t Typed =
            Error.SourcePosition != 0 ? Error.SourcePosition : Component_->SourcePositionOf(Error.Position);
        py::object Raised = FormulaError(Error.Code, Error.Position, Error.Message, Component_->Formula(), Text_,
                                         Typed);
        PyErr_SetObject(FormulaError.ptr(), Raised.ptr());
        throw py::error_already_set();
      }
    } catch (const quorix::EParametersError& Error) {
      Raise(PyExc_ValueError, Error.Message());
    } catch (const quorix::EConstantsError& Error) {
      Raise(PyExc_ValueError, Error.Message());
    }
    for (int32_t I = 0; I < Component_->Parameters().Count(); ++I) Keys_.push_back(Component_->Parameters()[I]);
    Names_ = FixedParameters ? *FixedParameters : SpelledNames(Text_, Keys_, Standard_);
  }

  const std::string& Text() const { return Text_; }
  bool Standard() const { return Standard_; }
  py::tuple Parameters() const { return py::cast(Names_); }
  std::string Normalized() const { return Component_->Formula(); }
  std::string Engine() const {
    switch (Component_->Engine(TBulkPrecision::Double)) {
      case TBulkEngine::Avx2: return "avx2";
      case TBulkEngine::Avx512: return "avx512";
      case TBulkEngine::X87: break;
    }
    return "x87";
  }
  // The derivative by Name (any case), as its text and whether it needs the
  // standard set (min, max, clamp and if choose through it).
  py::tuple Derivative(const std::string& Name) const {
    TQuorix Target(nullptr);
    quorix::TQuorixError Error;
    Component_->CompileDerivative(Name, Target, Error);
    if (Error.Code != 0) {
      py::object FormulaError = PackageAttribute("FormulaError");
      // The error counts in this formula's stored text: its caret goes under the typed one.
      const int32_t Typed =
          Error.SourcePosition != 0 ? Error.SourcePosition : Component_->SourcePositionOf(Error.Position);
      py::object Raised =
          FormulaError(Error.Code, Error.Position, Error.Message, Component_->Formula(), Text_, Typed);
      PyErr_SetObject(FormulaError.ptr(), Raised.ptr());
      throw py::error_already_set();
    }
    return py::make_tuple(Target.Formula(), Target.HasStandardFunctions());
  }
  std::string VectorFallback() const {
    Component_->Engine(TBulkPrecision::Double);  // the reason is known once the vector code was tried
    return Component_->VectorFallback();
  }

  py::object Call(const py::args& Args, const py::kwargs& Keywords) const {
    TCallOptions Options;
    std::vector<py::handle> Given(Keys_.size());
    if (Args.size() > Keys_.size()) {
      const std::string Takes = Keys_.empty() ? "no columns"
                                              : std::to_string(Keys_.size()) + (Keys_.size() == 1 ? " column (" : " columns (") +
                                                    JoinNames(Names_) + ")";
      Raise(PyExc_TypeError, "the formula takes " + Takes + ", " + std::to_string(Args.size()) +
                                 (Args.size() == 1 ? " was given" : " were given"));
    }
    for (size_t J = 0; J < Args.size(); ++J) Given[J] = Args[J];
    for (const auto& [KeyObject, Value] : Keywords) {
      PyObject* Key = KeyObject.ptr();
      if (PyUnicode_CompareWithASCIIString(Key, "threads") == 0) {
        Options.Threads = ReadThreads(Value);
      } else if (PyUnicode_CompareWithASCIIString(Key, "precision") == 0) {
        Options.Precision = ReadPrecision(Value);
      } else if (PyUnicode_CompareWithASCIIString(Key, "checked") == 0) {
        Options.Checked = ReadChecked(Value);
      } else if (PyUnicode_CompareWithASCIIString(Key, "out") == 0) {
        Options.Out = py::reinterpret_borrow<py::object>(Value);
      } else {
        const auto Name = py::cast<std::string>(KeyObject);
        const auto Found = std::find(Keys_.begin(), Keys_.end(), Upper(Name));
        if (Found == Keys_.end()) {
          Raise(PyExc_TypeError, "'" + Name + "' is neither a parameter of the formula (" + JoinNames(Names_) +
                                     ") nor an option (threads, precision, checked, out)");
        }
        const auto Index = static_cast<size_t>(Found - Keys_.begin());
        if (Given[Index]) Raise(PyExc_TypeError, "column " + Names_[Index] + " is given twice");
        Given[Index] = Value;
      }
    }

    std::vector<py::array> Arrays;
    Arrays.reserve(Given.size());
    bool LongDoubles = false;
    for (size_t J = 0; J < Given.size(); ++J) {
      if (!Given[J]) Raise(PyExc_TypeError, "no column given for parameter " + Names_[J]);
      Arrays.push_back(RealArray(Given[J], Names_[J]));
      LongDoubles = LongDoubles || IsLongDouble(Arrays.back().dtype());
    }
    if (LongDoubles && Options.Precision == TBulkPrecision::Double) {
      Raise(PyExc_ValueError, "precision='double' needs float64 columns: longdouble columns evaluate in extended precision");
    }
    for (size_t J = 0; J < Arrays.size(); ++J) Arrays[J] = InCallType(Arrays[J], LongDoubles, Names_[J]);
    if (LongDoubles) return Evaluate<long double>(Arrays, Options);
    return Evaluate<double>(Arrays, Options);
  }

 private:
  template <class TValue>
  py::object Evaluate(const std::vector<py::array>& Arrays, const TCallOptions& Options) const {
    const py::dtype ResultType = py::dtype::of<TValue>();
    std::vector<py::ssize_t> Shape;
    for (size_t J = 0; J < Arrays.size(); ++J) {
      const py::array& Array = Arrays[J];
      if (J > 0 && static_cast<size_t>(Array.ndim()) == Shape.size() &&
          std::equal(Shape.begin(), Shape.end(), Array.shape())) {
        continue;  // the common case, without the general rule's copies
      }
      auto Joined = Broadcast(Shape, ShapeOf(Array));
      if (!Joined) {
        std::string Shapes;
        for (size_t K = 0; K <= J; ++K) {
          Shapes += (K == 0 ? "" : ", ") + Names_[K] + " has shape " + ShapeText(ShapeOf(Arrays[K]));
        }
        Raise(PyExc_ValueError, "the columns do not broadcast together: " + Shapes);
      }
      Shape = *Joined;
    }
    const bool HasOut = !Options.Out.is_none();
    py::array Out;  // an empty array unless out is given
    if (HasOut) {
      if (!py::isinstance<py::array>(Options.Out)) {
        Raise(PyExc_TypeError, "out must be a numpy array, not " + TypeName(Options.Out));
      }
      Out = py::reinterpret_borrow<py::array>(Options.Out);
      if (!Out.dtype().equal(ResultType)) {
        Raise(PyExc_TypeError, "out has dtype " + std::string(py::str(py::object(Out.dtype()))) + ", the result is " +
                                   std::string(py::str(py::object(ResultType))));
      }
      if (!Out.writeable()) Raise(PyExc_ValueError, "out is read-only");
      const auto Joined = Broadcast(Shape, ShapeOf(Out));
      if (!Joined || *Joined != ShapeOf(Out)) {
        Raise(PyExc_ValueError, "out has shape " + ShapeText(ShapeOf(Out)) + ", the columns broadcast to " +
                                    ShapeText(Shape));
      }
      Shape = ShapeOf(Out);
    }
    size_t Count = 1;
    for (py::ssize_t Size : Shape) Count *= static_cast<size_t>(Size);

    std::vector<py::array> Kept;  // copies made for columns whose strides do not line up
    std::vector<TColumn<TValue>> Columns;
    for (const py::array& Array : Arrays) {
      TColumn<TValue> Column;
      if (const auto Stride = LinearStride<TValue>(Array, Shape)) {
        Column = {static_cast<const TValue*>(Array.data()), *Stride};
      } else {
        // C order and aligned: a packed record's field may be neither.
        Kept.push_back(Numpy().Require(Numpy().BroadcastTo(Array, py::cast(Shape)), py::none(), "CA"));
        Column = {static_cast<const TValue*>(Kept.back().data()), 1};
      }
      Columns.push_back(Column);
    }

    // Written in place when out is one block that no column reads;
    // otherwise into a new array, copied into out at the end.
    bool InPlace = HasOut && (Out.flags() & py::array::c_style) != 0 && Count > 0;
    if (InPlace) {
      const auto Target = ByteRange(Out.data(), 1, Count, sizeof(TValue));
      for (const TColumn<TValue>& Column : Columns) {
        const auto Read = ByteRange(Column.Data, Column.Stride, Count, sizeof(TValue));
        if (Read.first < Target.second && Target.first < Read.second) InPlace = false;
      }
    }
    py::array Result = InPlace ? Out : py::array(ResultType, Shape);
    TBulkOptions Bulk;
    Bulk.Threads = Options.Threads;
    Bulk.Checked = Options.Checked;
    Bulk.Precision = Options.Precision.value_or(TBulkPrecision::Double);
    TFault Fault;
    if (Count > 0) {
      RunRows<TValue>(*Component_, Columns, Count, static_cast<TValue*>(Result.mutable_data()), Bulk, Fault);
    }
    if (HasOut && !InPlace) Numpy().CopyTo(Out, Result);
    py::object Given = HasOut ? py::object(Out) : py::object(Result);
    if (Fault.Class != nullptr) {
      py::object Class = PackageAttribute(Fault.Class);
      py::object Raised = Class(Fault.Message, py::int_(Fault.Row), Given);
      PyErr_SetObject(Class.ptr(), Raised.ptr());
      throw py::error_already_set();
    }
    if (!HasOut && Shape.empty()) return Result.attr("__getitem__")(py::tuple());  // a numpy scalar, as ufuncs give
    return Given;
  }

  std::string Text_;
  bool Standard_;
  std::unique_ptr<TQuorix> Component_;
  std::vector<std::string> Keys_;   // upper case, as the component matches names
  std::vector<std::string> Names_;  // as the user spelled them
};

// The registered functions: name, parameter count (None: any number), description.
py::list FunctionList(bool Standard) {
  TQuorix Component(nullptr);
  if (Standard) Component.AddStandardFunctions();
  py::list List;
  for (int32_t I = 0; I < Component.Functions.Count(); ++I) {
    const quorix::TFunction* Function = Component.Functions.GetFunction(I);
    py::object Count = Function->ParamCount < 0 ? py::object(py::none()) : py::object(py::int_(Function->ParamCount));
    List.append(py::make_tuple(Function->Name, Count, Function->Description));
  }
  return List;
}

}  // namespace

PYBIND11_MODULE(_quorix, Module) {
  Module.doc() = "The compiled core of quorix; use the package quorix.";
  Module.attr("__version__") = QUORIX_VERSION;
  py::class_<TFormulaCore>(Module, "_Formula")
      .def(py::init<std::string, bool, const TConstants&, std::optional<std::vector<std::string>>>(),
           py::arg("text"), py::arg("standard"), py::arg("constants"), py::arg("parameters"))
      .def("__call__", &TFormulaCore::Call,
           "formula(*columns, threads=None, precision=None, checked=False, out=None, **columns_by_name)\n\n"
           "Evaluate the formula over columns, one per parameter, by position or by name.")
      .def_property_readonly("text", &TFormulaCore::Text, "The formula as it was given.")
      .def_property_readonly("standard", &TFormulaCore::Standard, "Whether the standard set is on.")
      .def_property_readonly("parameters", &TFormulaCore::Parameters,
                             "The parameters in the order the columns come, as the user spelled them.")
      .def_property_readonly("normalized", &TFormulaCore::Normalized,
                             "The formula as the component stores it: blanks removed, upper case.")
      .def_property_readonly("engine", &TFormulaCore::Engine,
                             "What runs precision='double': 'avx512', 'avx2' or 'x87'.")
      .def("_derivative", &TFormulaCore::Derivative, py::arg("name"))
      .def_property_readonly("vector_fallback", &TFormulaCore::VectorFallback,
                             "Why the vector engine does not run the formula ('' when it does).");
  Module.def("_functions", &FunctionList, py::arg("standard"));
  Module.def("current_threads", &quorix::CurrentThreads,
             "The threads a call with threads=None may take: the processors this process may run on, "
             "at most QUORIX_NUM_THREADS when that holds a whole number from 1 up.");
}
