// Stand-in for the library's modal message boxes. The component and the demo
// call MessageDlg; the default writes the text to standard error and answers
// with the default button. A program installs its own handler (a real dialog,
// or a recorder in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Button set, as bits.
using TMsgDlgButtons = uint32_t;
constexpr TMsgDlgButtons mbYes = 1u << 0;
constexpr TMsgDlgButtons mbNo = 1u << 1;
constexpr TMsgDlgButtons mbOK = 1u << 2;
constexpr TMsgDlgButtons mbCancel = 1u << 3;
constexpr TMsgDlgButtons mbOKCancel = mbOK | mbCancel;

// Modal results.
constexpr int mrNone = 0;
constexpr int mrOk = 1;
constexpr int mrCancel = 2;
constexpr int mrYes = 6;
constexpr int mrNo = 7;

using TMessageHandler =
    std::function<int(const std::string& Text, TMsgDlgType DlgType, TMsgDlgButtons Buttons)>;

// Installs Handler (an empty one restores the default) and returns the previous one.
TMessageHandler SetMessageHandler(TMessageHandler Handler);

// Shows a modal message box; returns the modal result of the button chosen.
int MessageDlg(const std::string& Text, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int HelpCtx);

// A plain message with an OK button and no icon (mtCustom).
void ShowMessage(const std::string& Text);

}  // namespace quorix

#pragma GCC visibility pop
