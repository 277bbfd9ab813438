// The FLTK layer of the demonstration program: a window that mirrors the
// form's controls, and message boxes as modal FLTK dialogs.
#pragma once

#include <string>

#include "platform/dialogs.h"

class TForm1;

// Connects to the X display. False when there is none (DISPLAY unset or the
// server does not answer); FLTK itself would end the program in that case.
bool OpenFltkDisplay();

// A modal dialog with the icon of DlgType and the buttons; the modal result.
int FltkMessageDlg(const std::string& Text, quorix::TMsgDlgType DlgType, quorix::TMsgDlgButtons Buttons);

// Shows Form in a window and runs the message loop until the window closes.
// Installs FltkMessageDlg as the message handler meanwhile.
int RunFltkWindow(TForm1& Form);
