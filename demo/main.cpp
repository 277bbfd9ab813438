// The demonstration program. With a display it shows the main form in a
// window; without one (or with --headless) it runs the form's actions once
// and writes what they show to standard output and PNG files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo/example.h"
#include "demo/fltk_window.h"
#include "platform/dialogs.h"

using namespace quorix;

namespace {

// Values without a name of their own, mtCustom among them, leave the switch and get "Message", so
// the result is never null.
const char* TypeName(TMsgDlgType Type) {
  switch (Type) {
    case TMsgDlgType::mtWarning: return "Warning";
    case TMsgDlgType::mtError: return "Error";
    case TMsgDlgType::mtInformation: return "Information";
    case TMsgDlgType::mtConfirmation: return "Confirmation";
    case TMsgDlgType::mtCustom: break;
  }
  return "Message";
}

// Prints a message box and answers with OK, as a user who agrees would.
int PrintMessage(const std::string& Text, TMsgDlgType Type, TMsgDlgButtons Buttons) {
  std::string Shown;
  // Drops carriage returns, so "a\r\nb" prints as two plain lines.
  for (char C : Text) {
    if (C != '\r') Shown += C;
  }
  std::printf("--- %s ---\n%s\n\n", TypeName(Type), Shown.c_str());
  // The order decides: a box offering both OK and Yes gets mrOk, and one with neither gets
  // mrCancel, whether or not it has such a button.
  if (Buttons & mbOK) return mrOk;
  if (Buttons & mbYes) return mrYes;
  return mrCancel;
}

int RunHeadless(TForm1& Form, const std::string& OutputDir) {
  // Must precede the clicks below, so that message boxes they raise are printed instead of waiting
  // for a user.
  SetMessageHandler(PrintMessage);
  std::printf("--- List of functions ---\n");
  for (int32_t I = 0; I < Form.Memo1->Lines().Count(); ++I) std::printf("%s\n", Form.Memo1->Lines()[I].c_str());

  Form.Button1->Click();
  Form.Button2->Click();
  std::printf("Panel1: %s\n\n", Form.Panel1->Caption().c_str());

  TRadioButton* Buttons[] = {Form.RB1, Form.RB2, Form.RB3, Form.RB4};
  int Number = 1;
  for (TRadioButton* Button : Buttons) {
    // The canvas is saved right after the click, so the plot has to be drawn by the time Click
    // returns. The files are numbered in array order, example_plot1.png to example_plot4.png.
    Button->Click();
    const std::string Path = OutputDir + "/example_plot" + std::to_string(Number++) + ".png";
    Form.Image1->Canvas().SaveToPng(Path);
    std::printf("Plot of %s written to %s\n", Button->Caption().c_str(), Path.c_str());
  }
  std::fflush(stdout);
  return 0;
}

void Usage() {
  std::fprintf(stderr,
               "usage: example [--headless] [--output-dir DIR]\n"
               "  --headless        run without a window even when a display is there\n"
               "  --output-dir DIR  where the headless run writes its plots ($TMPDIR or /tmp)\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool Headless = false;
  const char* TmpDir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the plots would go to "/example_plot1.png" in the
  // root directory.
  std::string OutputDir = TmpDir != nullptr && *TmpDir != '\0' ? TmpDir : "/tmp";
  for (int I = 1; I < argc; ++I) {
    if (std::strcmp(argv[I], "--headless") == 0) {
      // Only skips the display check below; parsing goes on, so a later bad argument still ends in
      // the usage text.
      Headless = true;
    } else if (std::strcmp(argv[I], "--output-dir") == 0 && I + 1 < argc) {
      // Steps past the value so that the loop does not read it as an option. Without a value,
      // --output-dir falls through to the usage text and exit code 2.
      OutputDir = argv[++I];
    } else {
      Usage();
      return 2;
    }
  }
  // With --headless the display is not even tried.
  if (!Headless && !OpenFltkDisplay()) {
    std::printf("No display: running headless.\n\n");
    Headless = true;
  }
  try {
    TForm1 Form(nullptr);
    // Points at a local object, so it is set only once the form is constructed and reset before a
    // normal return destroys it.
    Form1 = &Form;
    const int ExitCode = Headless ? RunHeadless(Form, OutputDir) : RunFltkWindow(Form);
    Form1 = nullptr;
    return ExitCode;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "example: %s\n", E.what());
    return 1;
  }
}
