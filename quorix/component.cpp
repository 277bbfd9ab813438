// TQuorix: creation, destruction, the published properties, the compiled
// state and the order of the compile stages.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "native/native.h"
#include "platform/dialogs.h"
#include "quorix/functions/builtin_functions.h"
#include "quorix/bulk/column_entries.h"
#include "quorix/installed_once.h"
#include "quorix/quorix.h"
#include "quorix/bulk/vector_columns.h"

namespace quorix {

namespace {
constexpr const char* kNotCompiledText =
    "The formula has not been compiled yet,\r\nor an error has occured.";
}  // namespace

long double NotCompiled(const Extended* /*Values*/, int32_t /*High*/) {
  MessageDlg(kNotCompiledText, TMsgDlgType::mtError, mbOK, 0);
  return 0.0L;
}

long double NotCompiledDouble(const double* /*Values*/, int32_t /*High*/) {
  MessageDlg(kNotCompiledText, TMsgDlgType::mtError, mbOK, 0);
  return 0.0L;
}

long double NotCompiledNoParams() {
  MessageDlg(kNotCompiledText, TMsgDlgType::mtError, mbOK, 0);
  return 0.0L;
}

namespace {

// The double entry of a formula whose code reads its values other than through
// parameter loads (a user template addressing them itself).
long double NoDoubleEntry(const double* /*Values*/, int32_t /*High*/) {
  throw ETranslationError(
      "This formula has no entry for double values: a function of it reads the values itself; use Calc");
}

}  // namespace

TQuorix::TQuorix(TComponent* Owner) : TComponent(Owner) {
  RegisterFlags = 0;
  PointAtNotCompiled();
  TreeRoot = nullptr;
  RegisterBuiltinFunctions(*this);
  AddBuiltinConstants(*this);
  // The blocks come with the first compile, sized to its formula.
}

TQuorix::~TQuorix() {
  Reset();
  ParameterList_.Clear();
  OperatorStack.clear();
  TokenList.clear();
  UPNList.clear();
  ConstantList.Release();
  OwnSettings_.reset();
  NodeList.clear();
  PointAtNotCompiled();
  CodeBuffer = nullptr;
  DataArea = nullptr;
  NativeBlock.Release();
  CodeBlock.reset();
  DataBlock.Release();
}

void TQuorix::PointAtNotCompiled() {
  Calc = &NotCompiled;
  CalcNoParams = &NotCompiledNoParams;
  CalcDouble.PointAt(&NotCompiledDouble);
}

TCalcDouble TCalcDoubleEntry::Translate() const {
  const TQuorix& Q = Owner_;
  const TDoubleRowEntry* Installed = InstalledOnce(Q.DoubleRowEntry, [&] {
    auto Built = std::make_unique<TDoubleRowEntry>();
    Built->Entry =
        InstallNativeDouble(Q.CodeBuffer, Q.CodeLength, Q.CodeFacts, Q.NativeLength, Built->Block).ForDouble;
    if (Built->Entry == nullptr) Built->Block.Release();  // the constant pool alone serves nothing
    return Built;
  });
  const TCalcDouble Chosen = Installed->Entry != nullptr ? Installed->Entry : &NoDoubleEntry;
  Entry_.store(Chosen, std::memory_order_release);
  return Chosen;
}

// The one place the component hands its image to the back end.
void TQuorix::InstallNativeCode() {
  // Until the native code is in place the entries stay on the not-compiled
  // routines, also when the back end throws.
  PointAtNotCompiled();
  const TNativeEntries Entries = InstallNative(CodeBuffer, CodeLength, CodeFacts, NativeBlock);
  NativeLength = static_cast<uint32_t>(Entries.ExtendedLength);
  NativeBlockUsed = static_cast<uint32_t>(Entries.BlockUsed);
  Calc = Entries.ForExtended;
  // The same code: without parameters it never reads the values' address.
  // (Through void (*)(), the generic function pointer, which casts warn-free.)
  CalcNoParams = reinterpret_cast<TCalcNoParams>(reinterpret_cast<void (*)()>(Entries.ForExtended));
  CalcDouble.PointAt(nullptr);  // translated at its first use
  NativeFrameSize = Entries.FrameSize;
}

bool TQuorix::IsCompiled() const { return Calc != &NotCompiled; }

void TQuorix::SetFormula(std::string_view Text) {
  std::string Stored;
  Stored.reserve(Text.size());
  BlankRuns_.clear();
  for (char Ch : Text) {
    if (Ch != ' ') {
      Stored.push_back(Ch);
    } else if (!BlankRuns_.empty() && BlankRuns_.back().Before == static_cast<int32_t>(Stored.size())) {
      ++BlankRuns_.back().Length;
    } else {
      BlankRuns_.push_back({static_cast<int32_t>(Stored.size()), 1});
    }
  }
  BlankRuns_.shrink_to_fit();
  FormulaText_ = UpperCase(Stored);
  Reset();
}

int32_t TQuorix::SourcePositionOf(int32_t Position) const {
  if (Position <= 0) return 0;
  const auto Size = static_cast<int32_t>(FormulaText_.size());
  const int32_t Index = std::min(Position - 1, Size);
  // Past the end the caret stands right after the last character typed, not
  // after trailing blanks.
  int32_t Blanks = 0;
  for (const TBlankRun& Run : BlankRuns_) {
    if (Run.Before > Index || (Index == Size && Run.Before == Size)) break;
    Blanks += Run.Length;
  }
  return Position + Blanks;
}

void TQuorix::FillSourcePosition(TQuorixError& Error) const {
  if (Error.Code != 0 && Error.SourcePosition == 0) Error.SourcePosition = SourcePositionOf(Error.Position);
}

void TQuorix::SetParameters(const TStringList& Lines) {
  if (&Lines != &ParameterList_) ParameterList_.Assign(Lines);
  for (int32_t I = 0; I < ParameterList_.Count(); ++I) {
    ParameterList_[I] = UpperCase(ParameterList_[I]);
  }
  Reset();
}

TQuorix::TOwnSettings& TQuorix::OwnSettings() {
  if (OwnSettings_ == nullptr) OwnSettings_ = std::make_unique<TOwnSettings>();
  return *OwnSettings_;
}

TConstantsList& TQuorix::Constants() { return OwnSettings().Constants; }

const TConstantsList& TQuorix::Constants() const {
  static const TConstantsList kNone(nullptr);
  return OwnSettings_ != nullptr ? OwnSettings_->Constants : kNone;
}

void TQuorix::SetConstants(const TConstantsList& Source) {
  if (&Source == &std::as_const(*this).Constants()) return;
  if (OwnSettings_ == nullptr && Source.Count() == 0) return;
  Constants().Assign(Source);
}

void TQuorix::Reset() {
  PointAtNotCompiled();  // before the entry for doubles' code goes
  FreeVectorState(VectorState.exchange(nullptr));  // compiled from the tree that goes now
  FreeColumnEntries(ColumnEntries.exchange(nullptr));  // translated from the image that goes now
  delete DoubleRowEntry.exchange(nullptr);
  if (TreeRoot != nullptr || !NodeList.empty()) {
    try {
      FreeNodes();
    } catch (...) {
      TreeRoot = nullptr;
      throw;
    }
    TreeRoot = nullptr;
  }
  TokenList.clear();
  UPNList.clear();
  ParkingNeeds = {};
}

// Nodes do not own their children, so destroying them in list order needs no
// walk of the tree, however deep it is.
void TQuorix::FreeNodes() {
  NodeList.clear();
  TreeRoot = nullptr;
  TreeTop = nullptr;
}

void TQuorix::Compile(TQuorixError& Error) {
  Reset();
  ConvertToUPN(Error);
  if (Error.Code != 0) return;
  if (!BuildTree(Error)) return FillSourcePosition(Error);

  StackDepth = 0;
  SpillMode = false;
  LiveDepth = 0;
  RegisterFlags = 0;
  CodeEstimate = 0;
  SlotEstimate = 0;
  NeedsEDX = false;
  CheckStackDepth(TreeRoot);
  EstimateSize(TreeRoot);
  EstimateParking(TreeRoot);

  GenerateCode();
  InstallNativeCode();
  // The tokens have done their work once the postfix list stands: a live
  // formula keeps only what its printers and the next compile read (the
  // postfix list, the tree, the image and its facts).
  TokenList.clear();
  TokenList.shrink_to_fit();
  OperatorStack.shrink_to_fit();
  Error.Code = 0;
}

void TQuorix::AddFunction(std::string_view FunctionName, int32_t ParamCount, uint8_t StackNeed,
                          uint8_t ArgsOnStack, std::string_view Description, int32_t CodeSize,
                          int32_t Steps, const void* Code, int32_t Reserved, uint8_t SaveFPU,
                          uint8_t External, uint8_t ArgsByEBX, uint8_t Flags) {
  Functions.Add(FunctionName, ParamCount, StackNeed, ArgsOnStack, Description, CodeSize, Steps, Code,
                Reserved, SaveFPU, External, ArgsByEBX, Flags);
}

void TQuorix::AddFunction(std::string_view FunctionName, int32_t ParamCount,
                          std::string_view Description, TExternalRoutine Routine) {
  // The routine may use every x87 register (SaveFPU) and change EAX, so the
  // parameters are read through ESI while it runs.
  AddFunction(FunctionName, ParamCount, /*StackNeed=*/0, /*ArgsOnStack=*/0, Description,
              /*CodeSize=*/0, /*Steps=*/0, reinterpret_cast<const void*>(Routine),
              /*Reserved=*/0, /*SaveFPU=*/1, /*External=*/1, /*ArgsByEBX=*/0, kChangesEAX);
}

void TQuorix::ListFunctions(TStringList& List) {
  List.Clear();
  for (int32_t I = 0; I < Functions.Count(); ++I) {
    const TFunction* F = Functions.GetFunction(I);
    List.Add("Function : " + F->Name);
    List.Add("Number of Parameters : " + std::to_string(F->ParamCount));
    List.Add("Description : " + F->Description);
    List.Add("");
  }
}

void TQuorix::ListFunctions(TStringList*& List) {
  if (List == nullptr) List = new TStringList();
  ListFunctions(*List);
}

void TQuorix::WriteProperties(TWriter& Writer) {
  Writer.WritePropName("Formula");
  Writer.WriteString(FormulaText_);
  Writer.WriteStringListProperty("Parameters", ParameterList_);
  Writer.WriteDefinedProperties(Constants(), "Constants");
}

bool TQuorix::ReadProperty(const std::string& PropName, TReader& Reader) {
  if (PropName == "Formula") {
    SetFormula(Reader.ReadString());
    return true;
  }
  if (PropName == "Parameters.Strings") {
    TStringList Lines;
    Reader.ReadStringList(Lines);
    ParameterList_.Assign(Lines);
    return true;
  }
  constexpr std::string_view kConstantsPrefix = "Constants.";
  if (PropName.starts_with(kConstantsPrefix)) {
    Reader.ReadDefinedProperty(Constants(), PropName.substr(kConstantsPrefix.size()));
    return true;
  }
  return false;
}

}  // namespace quorix
