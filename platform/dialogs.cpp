// Message boxes through an exchangeable handler. Without a window system the
// text goes to standard error and the default button answers.
#include "platform/dialogs.h"

#include <cstdio>
#include <utility>

namespace quorix {

namespace {
TMessageHandler& CurrentHandler() {
  static TMessageHandler Handler;
  return Handler;
}

int DefaultButton(TMsgDlgButtons Buttons) {
  if (Buttons & mbOK) return mrOk;
  if (Buttons & mbYes) return mrYes;
  if (Buttons & mbNo) return mrNo;
  if (Buttons & mbCancel) return mrCancel;
  return mrOk;
}
}  // namespace

TMessageHandler SetMessageHandler(TMessageHandler Handler) {
  return std::exchange(CurrentHandler(), std::move(Handler));
}

int MessageDlg(const std::string& Text, TMsgDlgType DlgType, TMsgDlgButtons Buttons,
               int /*HelpCtx*/) {
  if (const TMessageHandler& Handler = CurrentHandler()) return Handler(Text, DlgType, Buttons);
  std::fprintf(stderr, "%s\n", Text.c_str());
  return DefaultButton(Buttons);
}

void ShowMessage(const std::string& Text) { MessageDlg(Text, TMsgDlgType::mtCustom, mbOK, 0); }

}  // namespace quorix
