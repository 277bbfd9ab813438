// Fuzz target: arbitrary bytes as the stored form of a TQuorix. Reading them
// either fails with EReadError (or EConstantsError for a stored constant name
// the list refuses) or gives a consistent component: its form writes out and
// reads back into a fresh component byte for byte, and whatever it now holds
// compiles or is refused properly, and runs when compiled.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "platform/classes.h"
#include "platform/dialogs.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

using fuzz_checks::Broken;

bool HasLowerCase(const std::string& Text) {
  for (char Ch : Text) {
    if (Ch >= 'a' && Ch <= 'z') return true;
  }
  return false;
}

void CheckConsistent(TQuorix& Q) {
  FUZZ_REQUIRE(Q.Formula().find(' ') == std::string::npos && !HasLowerCase(Q.Formula()), Q,
               "the formula is not normalised");
  const TConstantsList& Constants = Q.Constants();
  FUZZ_REQUIRE(Constants.Count() == static_cast<int32_t>(Constants.ConstantItems.size()), Q, "constant count");
  std::set<std::string> Names;
  for (const auto& Item : Constants.ConstantItems) {
    FUZZ_REQUIRE(!fuzz_checks::IsBadConstantName(Item->Name) && !HasLowerCase(Item->Name), Q,
                 "stored constant \"" + fuzz_checks::Printable(Item->Name) + "\"");
    FUZZ_REQUIRE(Names.insert(Item->Name).second, Q, "constant " + fuzz_checks::Printable(Item->Name) + " twice");
    FUZZ_REQUIRE(!Item->Text.empty(), Q, "constant without text");
  }
}

// Whatever formula the form left must compile or be refused like any other.
void CheckCompiles(TQuorix& Q) {
  TQuorixError Error;
  try {
    Q.Compile(Error);
  } catch (const EParametersError& Fault) {
    fuzz_checks::CheckParametersError(Q, Fault);
    return;
  }
  if (Error.Code != 0) {
    fuzz_checks::CheckRefused(Q, Error);
    return;
  }
  fuzz_checks::CheckCompiled(Q, Error);
  const bool CountedLoop = fuzz_checks::HasCountedLoop(Q);
  fuzz_checks::CheckEvaluation(Q, std::vector<Extended>(static_cast<size_t>(Q.Parameters().Count()),
                                                        CountedLoop ? 3.0L : 0.5L),
                               kX87DefaultControl);
}

void RunOne(const std::vector<uint8_t>& Data) {
  TQuorix Q(nullptr);
  Q.Name = "Quorix1";
  bool Read = false;
  try {
    ReadComponentData(Q, Data);
    Read = true;
  } catch (const EReadError&) {
  } catch (const EConstantsError& Fault) {
    FUZZ_REQUIRE(Fault.Message() == "Illegal character in constants name or first character invalid !", Q,
                 "message " + Fault.Message());
  }
  CheckConsistent(Q);
  if (Read) {
    const std::vector<uint8_t> Written = WriteComponentData(Q);
    TQuorix Copy(nullptr);
    try {
      ReadComponentData(Copy, Written);
    } catch (const Exception& Fault) {
      Broken("the written form does not read back: " + Fault.Message(), Q);
    }
    FUZZ_REQUIRE(WriteComponentData(Copy) == Written, Q, "the form read back writes other bytes");
    FUZZ_REQUIRE(Copy.Name == Q.Name && Copy.Formula() == Q.Formula(), Q, "name or formula lost in the round trip");
  }
  CheckCompiles(Q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const bool Quiet = [] {
    SetMessageHandler([](const std::string&, TMsgDlgType, TMsgDlgButtons) { return mrOk; });
    return true;
  }();
  (void)Quiet;
  static TEvaluationWatchdog Watchdog;
  try {
    RunOne(std::vector<uint8_t>(Data, Data + Size));
  } catch (const std::exception& Fault) {
    std::fprintf(stderr, "\n*** unexpected exception: %s\n", Fault.what());
    std::abort();
  }
  return 0;
}
