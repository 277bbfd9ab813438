// Module example: the main form of the demonstration program. Its handlers
// work on the platform's controls only, so they run the same in a window and
// headless; demo/fltk_window.* shows the form on screen.
#pragma once

#include <string>

#include "platform/classes.h"
#include "platform/controls.h"
#include "quorix/quorix.h"

class TForm1 : public TForm {
 public:
  // Creates the controls and Quorix1 (from its stored data), then runs FormCreate.
  explicit TForm1(TComponent* Owner);
  ~TForm1() override;
  std::string ClassName() const override { return "TForm1"; }

  // Controls, owned by the form.
  TGroupBox* GroupBox1;
  TButton* Button1;
  TButton* Button2;
  TPanel* Panel1;
  TGroupBox* GroupBox2;
  TImage* Image1;
  TRadioButton* RB1;
  TRadioButton* RB2;
  TRadioButton* RB3;
  TRadioButton* RB4;
  TCheckBox* CheckBox1;
  TGroupBox* GroupBox3;
  TMemo* Memo1;
  TQuorix* Quorix1;

  // Handlers.
  void FormCreate(TComponent* Sender);
  void Button1Click(TComponent* Sender);
  void Button5Click(TComponent* Sender);
  void RB1Click(TComponent* Sender);
  void RB2Click(TComponent* Sender);
  void RB3Click(TComponent* Sender);
  void RB4Click(TComponent* Sender);
  // Not connected to Quorix1's events; kept with the signatures of
  // OnValidateParameter and OnGetParameterValue.
  void formula1ValidateParameter(TQuorix* Sender, std::string Parameter, bool& Valid);
  void formula1GetParameterValue(TQuorix* Sender, std::string Parameter, Extended& Value);

 private:
  TStringList* FunctionText = nullptr;
  void DrawAxes();
  void PlotFormula();
};

// The program's main form, once the program has created it.
extern TForm1* Form1;
