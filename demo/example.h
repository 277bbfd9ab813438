// Module example: the main form of the demonstration program. Its handlers
// work on the platform's controls only, so they run the same in a window and
// headless; demo/fltk_window.* shows the form on screen.
#pragma once

#include <string>

#include "platform/classes.h"
#include "platform/controls.h"
#include "quorix/quorix.h"

class TForm1 : public quorix::TForm {
 public:
  // Creates the controls and Quorix1 (from its stored data), then runs FormCreate.
  explicit TForm1(quorix::TComponent* Owner);
  ~TForm1() override;
  std::string ClassName() const override { return "TForm1"; }

  // Controls, owned by the form.
  quorix::TGroupBox* GroupBox1;
  quorix::TButton* Button1;
  quorix::TButton* Button2;
  quorix::TPanel* Panel1;
  quorix::TGroupBox* GroupBox2;
  quorix::TImage* Image1;
  quorix::TRadioButton* RB1;
  quorix::TRadioButton* RB2;
  quorix::TRadioButton* RB3;
  quorix::TRadioButton* RB4;
  quorix::TCheckBox* CheckBox1;
  quorix::TGroupBox* GroupBox3;
  quorix::TMemo* Memo1;
  quorix::TQuorix* Quorix1;

  // Handlers.
  void FormCreate(quorix::TComponent* Sender);
  void Button1Click(quorix::TComponent* Sender);
  void Button5Click(quorix::TComponent* Sender);
  void RB1Click(quorix::TComponent* Sender);
  void RB2Click(quorix::TComponent* Sender);
  void RB3Click(quorix::TComponent* Sender);
  void RB4Click(quorix::TComponent* Sender);
  // Not connected to Quorix1's events; kept with the signatures of
  // OnValidateParameter and OnGetParameterValue.
  void formula1ValidateParameter(quorix::TQuorix* Sender, std::string Parameter, bool& Valid);
  void formula1GetParameterValue(quorix::TQuorix* Sender, std::string Parameter, quorix::Extended& Value);

 private:
  quorix::TStringList* FunctionText = nullptr;
  void DrawAxes();
  void PlotFormula();
};

// The program's main form, once the program has created it.
extern TForm1* Form1;
